#include "runtime/terminal/command_attestation/attestation.hpp"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "kelto_core/record.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/text.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"

namespace kelto::command_attestation {
namespace {

namespace fs = std::filesystem;
namespace ident = command_attestation::identity;
using LaunchBoundary = runtime_control::command_attestation::AgentBoundary;

auto unavailable() { return fail(kAttestationUnavailable); }

bool bounded_text(std::string_view text) { return text::printable_identifier(text, 256); }

std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Two records written by the one record writer are equal exactly when every
// field is; written text that may hold secrets is wiped.
template <class T>
bool same_written(const T& a, const T& b) {
  std::string left = json::write(a);
  std::string right = json::write(b);
  bool same = constant_time_equal(left, right);
  secure_wipe(left);
  secure_wipe(right);
  return same;
}

ident::AgentBoundary boundary(const TerminalStartRequest& request) {
  if (!request.agent_boundary) return ident::AgentBoundary::absent;
  switch (*request.agent_boundary) {
    case LaunchBoundary::inside:
      return ident::AgentBoundary::inside;
    case LaunchBoundary::outside:
      return ident::AgentBoundary::outside;
    case LaunchBoundary::secrets:
      return ident::AgentBoundary::secrets;
  }
  return ident::AgentBoundary::secrets;
}

Result<bool> shell_is_zsh(std::string_view shell_path) {
  auto name = fs::path(shell_path).filename().string();
  if (name == "zsh") return true;
  if (name == "bash") return false;
  return unavailable();
}

// The policy that enters the fingerprint: the admission's, when the
// session's commands run behind a command proxy.
const ManagedNetworkPolicy* network_policy_of(const ProbeSession& session, const CommandNetworkAdmission& admission) {
  return session.command_proxy_address() ? &admission.policy : nullptr;
}

}  // namespace

bool same_binding(const CommandAttestationBinding& a, const CommandAttestationBinding& b) {
  return a.owner == b.owner && a.chat_id == b.chat_id && a.runtime_session_id == b.runtime_session_id &&
         a.native_owner_revision == b.native_owner_revision &&
         a.trusted_project_binding == b.trusted_project_binding &&
         a.effective_policy_digest == b.effective_policy_digest && a.policy_revision == b.policy_revision &&
         a.terminal_generation == b.terminal_generation && a.run_id == b.run_id && a.call_id == b.call_id &&
         a.command_id == b.command_id;
}

bool same_ticket(const CommandAttestationTicket& a, const CommandAttestationTicket& b) {
  return same_binding(a.binding, b.binding) && a.ticket_id == b.ticket_id &&
         a.terminal_session_id == b.terminal_session_id && a.command_sha256 == b.command_sha256 &&
         a.semantic_fingerprint == b.semantic_fingerprint;
}

bool same_request(const TerminalStartRequest& a, const TerminalStartRequest& b) {
  return a.agent_boundary == b.agent_boundary && same_written(a.start, b.start);
}

bool same_controls(const CommandControls& a, const CommandControls& b) { return same_written(a, b); }

Status validate_binding(const CommandAttestationBinding& binding, const TerminalStartRequest& request) {
  const auto& owner = binding.owner;
  for (const auto* text : {&owner.profile_id, &owner.account_id, &owner.tenant_id, &owner.workspace_id}) {
    if (!network_proxy::continuation::identity(*text)) return fail(kRequestInvalid);
  }
  for (const auto* text : {&binding.chat_id, &binding.runtime_session_id, &binding.run_id, &binding.call_id,
                           &binding.command_id}) {
    if (!bounded_text(*text)) return fail(kRequestInvalid);
  }
  for (const auto* text :
       {&binding.native_owner_revision, &binding.trusted_project_binding, &binding.effective_policy_digest}) {
    if (!network_proxy::continuation::revision_text(*text)) return fail(kRequestInvalid);
  }
  const auto& start = request.start;
  if (!start.run_id || *start.run_id != binding.run_id) return fail(kRequestInvalid);
  if (start.command_id.empty() || start.command_id != binding.command_id) return fail(kRequestInvalid);
  return ok();
}

ident::ControlsMaterial record_material(const CommandControls& controls) {
  ident::ControlsMaterial material;
  material.read_only = controls.read_only;
  material.deny_network = controls.deny_network;
  material.read_roots = controls.read_roots;
  material.denied_reads = controls.denied_reads;
  material.temporary_grants = controls.temporary_grants;
  if (controls.file_access) material.file_access = ident::ControlsMaterial::FileAccess{controls.file_access->rules, {}};
  return material;
}

Status UnboundCommandControls::revalidate_reads(const CommandControls& controls) {
  if (controls.read_roots || !controls.denied_reads.empty() || controls.file_access) {
    return fail(kControlsUnavailable);
  }
  return ok();
}

Result<ident::ControlsMaterial> UnboundCommandControls::material(const CommandControls& controls) {
  return record_material(controls);
}

Result<std::string> command_attestation_owner_revision(runtime_control::TerminalLaunchServices& launch,
                                                       std::string_view owner_id) {
  if (!bounded_text(owner_id)) return fail(kRequestInvalid);
  auto revision = launch.command_controls_owner_revision(owner_id);
  if (!revision || !network_proxy::continuation::revision_text(*revision)) return unavailable();
  return std::move(*revision);
}

Result<std::string> fresh_probe_token(const EntropySource& entropy) {
  auto token = fresh_token(16, entropy);
  if (!token) return fail(kStateUnavailable);
  return std::move(*token);
}

Result<bool> shell_running_without_reaping(std::uint32_t pid) {
  if (pid == 0) return fail(kStatusUnavailable);
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(kStatusUnavailable);
  }
  if (info.si_pid == 0) return true;
  return info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED;
}

// ---------------------------------------------------------------- the steps

namespace unix {

Result<Observation> observe_invocation(ProbeSession& session, const TerminalStartRequest& request,
                                       const AttestationServices& services) {
  const std::string shell_path = session.shell_path();
  const bool zsh = KELTO_TRY(shell_is_zsh(shell_path));
  const auto& start = request.start;
  if (start.stdin_text || boundary(request) == ident::AgentBoundary::secrets) return unavailable();
  if (session.closed() || session.pending_command() || session.pending_probe_token() || session.shell_ended()) {
    return unavailable();
  }
  const auto shell_pid = KELTO_TRY(session.shell_pid());
  if (!KELTO_TRY(shell_running_without_reaping(shell_pid))) return unavailable();

  auto stages = KELTO_TRY(ident::parse_stages(start.command));
  const auto pid = KELTO_TRY(foreground_shell(session));
  auto directory = KELTO_TRY(Directory::kernel_cwd(static_cast<pid_t>(pid)));
  if (start.cwd) {
    auto wanted = canonical(*start.cwd);
    if (!wanted || fs::path(*wanted) != fs::path(directory.path())) return unavailable();
  }

  auto token = KELTO_TRY(fresh_probe_token(services.entropy));
  auto raw = KELTO_TRY(run_probe(session, start.terminal_session_id, zsh, token, stages, services.probe));
  auto report = ident::parse_report(zsh, raw, token, stages);
  secure_wipe(raw);
  if (!report) return fail(report.error());

  if (report->pid < 0 || static_cast<std::uint32_t>(report->pid) != pid) return unavailable();
  if (KELTO_TRY(foreground_shell(session)) != pid) return unavailable();
  KELTO_TRY_STATUS(directory.is_kernel_cwd(static_cast<pid_t>(pid)));

  std::optional<std::string> proxy_url;
  if (auto address = session.command_proxy_address()) proxy_url = "http://" + *address;
  std::optional<std::string_view> temporary_root;
  if (services.temporary_root) temporary_root = *services.temporary_root;
  auto environment = ident::environment_identity_with_user(report->environment, temporary_root, proxy_url,
                                                           session.user_environment_identity());
  secure_wipe(report->environment);
  if (!environment) return fail(environment.error());

  std::vector<std::optional<std::string>> executables;
  executables.reserve(report->resolutions.size());
  for (const auto& resolution : report->resolutions) {
    if (resolution.executable) {
      executables.emplace_back(ident::executable_path(*resolution.executable, directory.path()));
    } else {
      executables.emplace_back(std::nullopt);
    }
  }
  return Observation{std::move(stages), std::move(executables), std::move(report->options),
                     std::move(*environment), std::move(directory), pid};
}

Result<std::string> identity(const Observation& observation, std::string_view shell_path,
                             const TerminalStartRequest& request, const CommandAttestationBinding& binding,
                             const std::optional<CommandControls>& controls, const ManagedNetworkPolicy* policy,
                             const AttestationServices& services) {
  const auto& start = request.start;
  std::optional<std::string> sandbox_root;
  std::optional<std::string> workspace_root;
  if (start.sandbox_root) {
    sandbox_root = canonical(*start.sandbox_root);
    if (!sandbox_root) return unavailable();
  }
  if (start.workspace_root) {
    workspace_root = canonical(*start.workspace_root);
    if (!workspace_root) return unavailable();
  }
  std::optional<ident::ControlsMaterial> material;
  if (controls) {
    auto made = services.controls->material(*controls);
    if (!made) return unavailable();
    material = std::move(*made);
  }

  ident::IdentityMaterial m;
  m.command = start.command;
  m.stages = observation.stages;
  m.executables = observation.executables;
  m.shell_path = shell_path;
  m.options = observation.options;
  m.directory = observation.directory.path();
  m.environment = observation.environment;
  m.trusted_project_binding = binding.trusted_project_binding;
  m.effective_policy_digest = binding.effective_policy_digest;
  m.tty = start.tty;
  m.login = start.login;
  m.deny_network = start.deny_network;
  m.boundary = boundary(request);
  if (sandbox_root) m.sandbox_root = *sandbox_root;
  if (workspace_root) m.workspace_root = *workspace_root;
  m.controls = material ? &*material : nullptr;
  m.policy = policy;
  auto fingerprint = ident::fingerprint(m);
  if (!fingerprint) return unavailable();
  return fingerprint;
}

std::string command_digest(std::string_view command) {
  Sha256 digest;
  digest.update(command);
  // The digest only fails when the library cannot set up SHA-256 at all; an
  // empty text then matches no ticket's 64 digits.
  return digest.finish().value_or(std::string());
}

Result<PreparedCommand> prepare(ProbeSession& session, TerminalStartRequest request,
                                CommandAttestationBinding binding, std::optional<CommandControls> controls,
                                CommandNetworkAdmission admission,
                                const network_policy::CommandPolicyRegistry& registry, Observation observation,
                                const AttestationServices& services) {
  KELTO_TRY_STATUS(validate_binding(binding, request));
  if (session.closed() || session.pending_command()) return unavailable();
  // The admission registered under the ticket is the one of this very
  // command: same owner, run, command and terminal session.
  if (!(admission.owner == binding.owner) || admission.run_id != binding.run_id ||
      admission.command_id != binding.command_id ||
      admission.terminal_session_id != request.start.terminal_session_id) {
    return fail(kRequestInvalid);
  }
  if (!services.launch) return unavailable();
  auto revision = KELTO_TRY(command_attestation_owner_revision(*services.launch, binding.runtime_session_id));
  if (revision != binding.native_owner_revision) return unavailable();
  if (controls) KELTO_TRY_STATUS(services.controls->revalidate_reads(*controls));

  auto fingerprint = KELTO_TRY(identity(observation, session.shell_path(), request, binding, controls,
                                        network_policy_of(session, admission), services));
  auto ticket_id = fresh_token(32, services.entropy);
  if (!ticket_id) return unavailable();
  CommandAttestationTicket ticket{std::move(binding), SecretString(std::move(*ticket_id)),
                                  request.start.terminal_session_id, command_digest(request.start.command),
                                  std::move(fingerprint)};

  auto retirement = std::make_shared<Retirement>(std::move(admission));
  auto lease = registry.register_target(retirement);
  if (!lease) return unavailable();
  PreparedCommand prepared(std::move(ticket), std::move(request), std::move(observation), std::move(controls),
                           std::move(retirement), std::move(*lease));
  const CommandNetworkAdmission* held =
      session.command_proxy_address() ? &prepared.retirement().admission() : nullptr;
  // A failure drops the prepared command, whose lease then retires.
  KELTO_TRY_STATUS(prepared.revalidate(session, prepared.ticket(), prepared.request(), prepared.controls(), held,
                                       services));
  return prepared;
}

}  // namespace unix

// ---------------------------------------------------------------- prepared command

PreparedCommand::PreparedCommand(CommandAttestationTicket ticket, TerminalStartRequest request,
                                 Observation observation, std::optional<CommandControls> controls,
                                 std::shared_ptr<Retirement> retirement, network_policy::CommandPolicyLease lease)
    : ticket_(std::move(ticket)),
      request_(std::move(request)),
      observation_(std::move(observation)),
      controls_(std::move(controls)),
      retirement_(std::move(retirement)),
      lease_(std::move(lease)) {}

Status PreparedCommand::revalidate(const ProbeSession& session, const CommandAttestationTicket& ticket,
                                   const TerminalStartRequest& request,
                                   const std::optional<CommandControls>& controls,
                                   const CommandNetworkAdmission* admission,
                                   const AttestationServices& services) const {
  if (!retirement_ || retirement_->retired()) return unavailable();
  if (!same_ticket(ticket, ticket_) || !same_request(request, request_)) return unavailable();
  if (controls.has_value() != controls_.has_value()) return unavailable();
  if (controls && !same_controls(*controls, *controls_)) return unavailable();
  if (session.closed() || session.pending_command()) return unavailable();
  if (session.command_proxy_address()) {
    if (admission == nullptr || !(*admission == retirement_->admission())) return unavailable();
  } else if (admission != nullptr) {
    return unavailable();
  }
  if (!services.launch) return unavailable();
  auto revision = KELTO_TRY(command_attestation_owner_revision(*services.launch, ticket.binding.runtime_session_id));
  if (revision != ticket.binding.native_owner_revision) return unavailable();
  if (controls) KELTO_TRY_STATUS(services.controls->revalidate_reads(*controls));
  auto pid = KELTO_TRY(foreground_shell(session));
  if (pid != observation_.pid) return unavailable();
  return observation_.directory.is_kernel_cwd(static_cast<pid_t>(pid));
}

Status PreparedCommand::refresh(ProbeSession& session, const AttestationServices& services) const {
  auto again = KELTO_TRY(unix::observe_invocation(session, request_, services));
  if (again.pid != observation_.pid || again.directory.device() != observation_.directory.device() ||
      again.directory.inode() != observation_.directory.inode()) {
    return unavailable();
  }
  auto fingerprint =
      KELTO_TRY(unix::identity(again, session.shell_path(), request_, ticket_.binding, controls_,
                               network_policy_of(session, retirement_->admission()), services));
  if (fingerprint != ticket_.semantic_fingerprint) return unavailable();
  return ok();
}

AttestedContinuation PreparedCommand::into_continuation() && {
  AttestedContinuation continuation{std::move(ticket_.binding.command_id), std::move(lease_)};
  retirement_.reset();
  return continuation;
}

network_policy::PolicyStatus PreparedCommand::retire_lease() { return lease_.retire(); }

// ---------------------------------------------------------------- the session's slot

Result<CommandAttestationTicket> AttestationSlot::prepare(ProbeSession& session, TerminalStartRequest request,
                                                          CommandAttestationBinding binding,
                                                          std::optional<CommandControls> controls,
                                                          CommandNetworkAdmission admission,
                                                          const network_policy::CommandPolicyRegistry& registry,
                                                          const AttestationServices& services) {
  KELTO_TRY_STATUS(validate_binding(binding, request));
  auto observation = KELTO_TRY(unix::observe_invocation(session, request, services));
  auto prepared = KELTO_TRY(unix::prepare(session, std::move(request), std::move(binding), std::move(controls),
                                          std::move(admission), registry, std::move(observation), services));
  if (prepared_) {
    // A refusal leaves the old registration listed and retired, which the
    // registry clears before it runs out of room.
    (void)prepared_->retire_lease();
  }
  prepared_ = std::move(prepared);
  return prepared_->ticket();
}

Result<AttestedContinuation> AttestationSlot::consume(ProbeSession& session, const CommandAttestationTicket& ticket,
                                                      const TerminalStartRequest& request,
                                                      const std::optional<CommandControls>& controls,
                                                      const std::optional<CommandNetworkAdmission>& admission,
                                                      const AttestationServices& services) {
  KELTO_TRY_STATUS(validate_binding(ticket.binding, request));
  if (!prepared_ || !same_ticket(prepared_->ticket(), ticket) || !same_request(prepared_->request(), request)) {
    return unavailable();
  }
  // Taken before anything can fail: a ticket is consumed once, whatever
  // the outcome.
  PreparedCommand taken = std::move(*prepared_);
  prepared_.reset();
  auto checked = [&]() -> Status {
    KELTO_TRY_STATUS(taken.refresh(session, services));
    return taken.revalidate(session, ticket, request, controls, admission ? &*admission : nullptr, services);
  }();
  if (!checked) {
    (void)taken.retire_lease();
    return fail(checked.error());
  }
  return std::move(taken).into_continuation();
}

Status AttestationSlot::observe(const ProbeSession& session, const CommandAttestationTicket& ticket,
                                const AttestationServices& services) const {
  if (!prepared_) return unavailable();
  const CommandNetworkAdmission* held =
      session.command_proxy_address() ? &prepared_->retirement().admission() : nullptr;
  return prepared_->revalidate(session, ticket, prepared_->request(), prepared_->controls(), held, services);
}

bool AttestationSlot::retire(const CommandAttestationTicket& ticket) {
  if (!prepared_ || !same_ticket(prepared_->ticket(), ticket)) return false;
  (void)prepared_->retire_lease();
  prepared_.reset();
  return true;
}

}  // namespace kelto::command_attestation
