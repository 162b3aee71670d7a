#include "runtime/channel/families/managed/source_attestation.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/responses.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/families/managed/source_backend.hpp"
#include "runtime/channel/families/managed/source_digests.hpp"

namespace kelto::runtime_control::managed::source_attestation {

namespace {

namespace fs = std::filesystem;

// Absent counts as not a link: a build without a signature has neither
// property list nor code resources, and is refused later, when measured.
bool not_a_link(const fs::path& path) {
  struct stat facts{};
  if (::lstat(path.c_str(), &facts) != 0) return errno == ENOENT;
  return !S_ISLNK(facts.st_mode);
}

bool digest_text(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool well_formed(const payload::SourceBackendAttestation& request) {
  return digest_text(request.source_digest) && digest_text(request.app_executable_sha256) &&
         digest_text(request.app_identity_digest) && digest_text(request.backend_executable_sha256) &&
         digest_text(request.launch_arguments_digest) && request.app_pid >= 2 && request.backend_pid >= 2;
}

// What the answer is computed from once the claims hold.
struct Measured {
  source_backend::CurrentSourceAppFacts facts;
  std::uint32_t backend_pid = 0;
  std::uint32_t backend_group = 0;
};

// The record and its binding digest.
Result<SourceBackendAttestationResponse> attestation_record(const SessionContext& session,
                                                            const SourceBackendAuthority& authority,
                                                            const SourceBackendLaunchBinding& binding,
                                                            const Measured& measured) {
  const SecretString& key = session.control_token;
  const std::string app_pid = std::to_string(authority.application_pid);
  const std::string backend_pid = std::to_string(measured.backend_pid);
  const std::string backend_group = std::to_string(measured.backend_group);
  const std::array<std::string_view, 3> session_parts = {kContract, session.session_id, app_pid};
  const std::array<std::string_view, 9> process_parts = {
      kContract,       session.session_id,
      binding.binding_token.reveal(), backend_pid,
      backend_group,   measured.facts.source_digest,
      binding.source_module_digest,   binding.backend_executable_digest,
      binding.launch_arguments_digest};
  SourceBackendAttestationResponse record;
  record.contract_version = std::string(kContract);
  record.broker_session_digest = KELTO_TRY(source_binding_hmac(key, session_parts));
  record.source_digest = measured.facts.source_digest;
  record.app_pid = authority.application_pid;
  record.app_executable_sha256 = measured.facts.executable_digest;
  record.app_identity_digest = measured.facts.identity_digest;
  record.backend_pid = measured.backend_pid;
  record.backend_process_binding_digest = KELTO_TRY(source_binding_hmac(key, process_parts));
  record.backend_executable_sha256 = binding.backend_executable_digest;
  record.launch_arguments_digest = binding.launch_arguments_digest;

  json::Value members = json::Object{};
  members.push("app_executable_sha256", record.app_executable_sha256);
  members.push("app_identity_digest", record.app_identity_digest);
  members.push("app_pid", record.app_pid);
  members.push("backend_executable_sha256", record.backend_executable_sha256);
  members.push("backend_pid", record.backend_pid);
  members.push("backend_process_binding_digest", record.backend_process_binding_digest);
  members.push("broker_session_digest", record.broker_session_digest);
  members.push("contract_version", record.contract_version);
  members.push("launch_arguments_digest", record.launch_arguments_digest);
  members.push("source_digest", record.source_digest);
  record.binding_digest = KELTO_TRY(source_digests::json_digest(members));
  return record;
}

// The backend incumbent that runs now; an exited one leaves the table as a
// status request would remove it.
Result<ManagedService*> live_backend(ManagedState& state, ManagedServices& services) {
  auto& slot = services.incumbent(ServiceKind::backend);
  if (!slot) return fail(kUnavailable);
  auto status = slot->exit_status();
  if (!status) return fail(kUnavailable);
  if (!*status) return &*slot;
  const std::string receipt = slot->receipt;
  state.ports.browser->retire_backend_admissions(receipt);
  state.ports.browser->invalidate_backend_task_preparations();
  if (lifecycle::stop_managed_service(*slot, state.config.kill_wait)) {
    slot.reset();
    dispatch::retire_managed_receipt(services, *state.ports.system_one, receipt);
    services.model_engines_directory.reset();
  }
  return fail(kUnavailable);
}

WireResponse attest(const SessionContext& session, ManagedState& state,
                    const payload::SourceBackendAttestation& request, DevelopmentTools& tools) {
  const auto& authority = state.config.source_backend_authority;
  if (!authority) return WireResponse::rejected(kUnavailable);
  if (!well_formed(request)) return WireResponse::rejected(kInvalid);
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  auto backend = live_backend(state, services);
  if (!backend) return WireResponse::rejected(backend.error().code());
  if (!(*backend)->source_binding) return WireResponse::rejected(kUnavailable);
  const SourceBackendLaunchBinding& binding = *(*backend)->source_binding;

  SourceDigests& digests = *state.ports.source_digests;
  auto facts = source_backend::current_source_app_facts(*authority, digests, tools,
                                                        state.config.development_bundle_identifier);
  auto module = digests.source_module_binding_digest(authority->source_directory, authority->app_module);
  auto executable = digests.sha256_regular_file(binding.backend_executable);
  if (!facts || !module || !executable) return WireResponse::rejected(kInvalid);

  const auto backend_pid = static_cast<std::uint32_t>((*backend)->program_pid);
  const bool claims_hold =
      facts->source_digest == request.source_digest && request.app_pid == authority->application_pid &&
      facts->executable_digest == request.app_executable_sha256 &&
      facts->identity_digest == request.app_identity_digest && request.backend_pid == backend_pid &&
      binding.backend_executable_digest == request.backend_executable_sha256 &&
      *executable == request.backend_executable_sha256 &&
      binding.launch_arguments_digest == request.launch_arguments_digest &&
      binding.source_module_digest == authority->expected_module_digest && binding.source_module_digest == *module;
  if (!claims_hold) return WireResponse::rejected(kInvalid);

  auto record = attestation_record(
      session, *authority, binding,
      Measured{std::move(*facts), backend_pid, static_cast<std::uint32_t>((*backend)->process_group)});
  if (!record) return WireResponse::rejected(kInvalid);
  return WireResponse::of(*record);
}

class Attestor final : public SourceBackendAttestor {
 public:
  explicit Attestor(std::shared_ptr<DevelopmentTools> tools) : tools_(std::move(tools)) {}
  WireResponse attestation_response(const SessionContext& session, ManagedState& state,
                                    const payload::SourceBackendAttestation& request) override {
    return attest(session, state, request, *tools_);
  }

 private:
  std::shared_ptr<DevelopmentTools> tools_;
};

}  // namespace

std::optional<SourceBackendAuthority> discover_source_backend_authority(
    bool packaged, const std::optional<std::string>& repository_root, const DevelopmentBundleLayout& layout,
    SourceDigests& digests, const fs::path& running_executable) {
  if (packaged || !repository_root || repository_root->empty()) return std::nullopt;
  auto root = source_backend::resolved_path(*repository_root);
  if (!root) return std::nullopt;
  auto source = source_backend::resolved_path(*root / "src");
  if (!source) return std::nullopt;

  SourceBackendAuthority authority;
  authority.repository_root = *root;
  authority.source_directory = *source;
  authority.app_module = *source / source_backend::kAppModule;
  authority.bundle_path = *root / layout.bundle;
  authority.executable_path = authority.bundle_path / layout.executable;
  authority.info_plist_path = authority.bundle_path / layout.information_list;
  authority.code_resources_path = authority.bundle_path / layout.code_resources;

  auto executable = source_backend::resolved_path(authority.executable_path);
  auto running = source_backend::resolved_path(running_executable);
  if (!executable || !running || *executable != *running) return std::nullopt;

  struct stat bundle{};
  if (::lstat(authority.bundle_path.c_str(), &bundle) != 0 || !S_ISDIR(bundle.st_mode)) return std::nullopt;
  struct stat program{};
  if (::lstat(authority.executable_path.c_str(), &program) != 0 || !S_ISREG(program.st_mode) ||
      program.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  if (!not_a_link(authority.info_plist_path) || !not_a_link(authority.code_resources_path)) return std::nullopt;

  auto module = digests.source_module_binding_digest(authority.source_directory, authority.app_module);
  if (!module) return std::nullopt;
  authority.expected_module_digest = std::move(*module);
  authority.application_pid = static_cast<std::uint32_t>(::getpid());
  return authority;
}

Result<std::string> source_binding_hmac(const SecretString& key, std::span<const std::string_view> parts) {
  std::string message;
  for (auto part : parts) {
    const auto length = static_cast<std::uint64_t>(part.size());
    for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
    message.append(part);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int length = 0;
  const auto text = key.reveal();
  if (HMAC(EVP_sha256(), text.data(), static_cast<int>(text.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), out.data(), &length) == nullptr ||
      length != 32) {
    return fail(source_digests::kInvalid);
  }
  return source_digests::hex_digest(std::string_view(reinterpret_cast<const char*>(out.data()), length));
}

std::shared_ptr<SourceBackendAttestor> make_source_backend_attestor(std::shared_ptr<DevelopmentTools> tools) {
  return std::make_shared<Attestor>(std::move(tools));
}

}  // namespace kelto::runtime_control::managed::source_attestation
