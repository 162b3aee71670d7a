#include "runtime/channel/families/managed/worker_authority.hpp"

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/worker_authority/worker_authority.hpp"
#include "runtime/channel/utility/loopback_url.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/worker_authority/responses.hpp"

namespace kelto::runtime_control::managed::dispatch {

namespace {

constexpr std::string_view kAuthorityUnavailable = "worker_http_authority_unavailable";
constexpr std::string_view kNotFound = "managed_preparation_not_found";
constexpr std::string_view kIdentityChanged = "managed_preparation_identity_changed";

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
}

std::optional<std::uint64_t> pid_member(const json::Value& object) {
  const json::Value* v = object.find("pid");
  return v != nullptr ? v->to_u64() : std::nullopt;
}

// A receipt whose digest cannot be computed matches nothing.
bool receipt_digest_matches(std::string_view expected, std::string_view receipt) {
  auto digest = sha256_hex(receipt);
  return digest && constant_time_equal(expected, *digest);
}

}  // namespace

Result<std::string> worker_listener_origin(std::string_view endpoint) {
  auto url = loopback_url::parse(endpoint);
  if (!url || url->scheme != "http" || url->has_username || url->has_password || url->query ||
      url->fragment || !url->port) {
    return fail(kAuthorityUnavailable);
  }
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (!path.empty() && path != "/v1") return fail(kAuthorityUnavailable);
  std::string host;
  if (url->host_kind == loopback_url::ParsedUrl::HostKind::ipv4 && url->host.starts_with("127.")) {
    host = url->host;
  } else if (url->host_kind == loopback_url::ParsedUrl::HostKind::domain && url->host == "localhost") {
    host = "127.0.0.1";
  } else if (url->ipv6_loopback()) {
    host = "[::1]";
  } else {
    return fail(kAuthorityUnavailable);
  }
  return "http://" + host + ":" + std::to_string(*url->port);
}

Result<ManagedWorkerHttpAuthority> build_worker_http_authority(std::string_view session_id, ServiceKind kind,
                                                               std::string_view endpoint, std::string_view receipt,
                                                               std::uint32_t pid, std::string_view contract_version) {
  auto role = worker_http_role(kind);
  if (!role) return fail(kAuthorityUnavailable);
  auto origin = KELTO_TRY(worker_listener_origin(endpoint));
  if (pid <= 1) return fail(kAuthorityUnavailable);
  json::Value authority = json::Object{};
  // Keys in sorted order, as the scope is always written.
  authority.push("contract_version", std::string(contract_version));
  authority.push("endpoint", origin);
  authority.push("lane", std::string(role->lane));
  authority.push("pid", static_cast<std::uint64_t>(pid));
  authority.push("receipt", std::string(receipt));
  authority.push("service", std::string(role->service));
  authority.push("session_id", std::string(session_id));
  auto token = fresh_token(32);
  if (!token) return fail("runtime_control_entropy_unavailable");
  return ManagedWorkerHttpAuthority{SecretString::take(*token), std::move(authority), false};
}

Status verify_preparation_worker(ManagedState& state, ManagedServices& services, std::string_view preparation_id) {
  auto found = services.preparations.find(std::string(preparation_id));
  if (found == services.preparations.end()) return fail(kNotFound);
  ManagedModelPreparation& preparation = found->second;
  const std::string* receipt_text = preparation.worker_receipt();
  if (receipt_text == nullptr) return fail(kIdentityChanged);
  const std::string receipt = *receipt_text;
  auto prepared = services.prepared_launches.find(receipt);
  if (prepared == services.prepared_launches.end() || !prepared->second) {
    return fail("managed_worker_source_unavailable");
  }
  KELTO_TRY_STATUS(state.ports.model_preparation->revalidate(*prepared->second, preparation));
  auto authority = services.worker_authorities.find(receipt);
  if (authority == services.worker_authorities.end() || authority->second.retiring) {
    return fail("managed_preparation_cancelled");
  }
  const json::Value* worker = preparation.worker();
  auto worker_pid = worker != nullptr ? pid_member(*worker) : std::nullopt;
  if (!worker_pid) return fail(kIdentityChanged);
  auto identity = services.worker_identities.find(receipt);
  if (identity == services.worker_identities.end()) return fail(kIdentityChanged);
  ManagedService* instance =
      preparation.candidate ? &*preparation.candidate : services.instance_mut(preparation.kind, receipt);
  if (instance == nullptr) return fail(kIdentityChanged);
  if (!receipts_equal(instance->receipt, receipt)) return fail("managed_preparation_worker_exited");
  auto exited = instance->exit_status();
  if (!exited) return fail("managed_preparation_status_unavailable");
  if (*exited) return fail("managed_preparation_worker_exited");
  if (!identity->second.verify(instance->child.pid)) return fail(kIdentityChanged);
  if (identity->second.worker.pid != *worker_pid) return fail(kIdentityChanged);
  return ok();
}

Result<GpuSample> sample_preparation_gpu(ManagedState& state, ManagedServices& services,
                                         std::string_view preparation_id) {
  KELTO_TRY_STATUS(verify_preparation_worker(state, services, preparation_id));
  return GpuSample{};
}

Result<json::Value> grant_worker_http_authority(const SecretString& key, std::string_view session_id,
                                                ManagedState& state, ServiceKind kind, const json::Value& request,
                                                std::string_view request_digest) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return fail(kAuthorityUnavailable);
  ManagedServices& services = **locked;
  const std::string* endpoint = text_member(request, "endpoint");
  if (endpoint == nullptr) return fail(kAuthorityUnavailable);
  const auto endpoint_port = explicit_url_port(*endpoint);
  const std::string* expected_digest = text_member(request, "expected_receipt_digest");

  std::optional<std::string> chosen;
  std::size_t candidates = 0;
  for (const auto& receipt : services.instance_receipts(kind)) {
    bool candidate = false;
    if (expected_digest != nullptr) {
      candidate = receipt_digest_matches(*expected_digest, receipt);
    } else if (ManagedService* instance = services.instance_mut(kind, receipt)) {
      auto instance_port = explicit_url_port(instance->endpoint);
      candidate = instance_port && endpoint_port && *instance_port == *endpoint_port;
    }
    if (candidate) {
      ++candidates;
      chosen = receipt;
    }
  }
  if (candidates != 1) return fail(kAuthorityUnavailable);
  const std::string& receipt = *chosen;
  ManagedService* instance = services.instance_mut(kind, receipt);
  auto identity = services.worker_identities.find(receipt);
  if (instance == nullptr || identity == services.worker_identities.end()) return fail(kAuthorityUnavailable);
  auto exited = instance->exit_status();
  if (!exited || *exited || !identity->second.verify(instance->child.pid)) return fail(kAuthorityUnavailable);

  auto authority = services.worker_authorities.find(receipt);
  if (authority == services.worker_authorities.end() || authority->second.retiring) {
    return fail(kAuthorityUnavailable);
  }
  const json::Value& scope = authority->second.authority;
  const std::string* contract = text_member(scope, "contract_version");
  if (contract != nullptr && *contract == kLlamaApiKeyContract &&
      !(instance->log_drain && instance->log_drain->ready())) {
    return fail(kAuthorityUnavailable);
  }
  const std::string* bound_endpoint = text_member(scope, "endpoint");
  if (bound_endpoint == nullptr || !same_worker_endpoint(*endpoint, *bound_endpoint)) {
    return fail(kAuthorityUnavailable);
  }
  auto scope_pid = authority->second.pid();
  if (!scope_pid || *scope_pid != identity->second.worker.pid) return fail(kAuthorityUnavailable);
  const std::string* challenge = text_member(request, "challenge");
  if (challenge == nullptr) return fail(kAuthorityUnavailable);
  auto signed_answer = state.ports.model_preparation->sign_worker_http_authority_response(
      key, session_id, request_digest, *challenge, scope, authority->second.token);
  if (!signed_answer) return fail(kAuthorityUnavailable);
  return std::move(*signed_answer);
}

WireResponse serve_preparation_worker(ManagedState& state, Operation op, std::string_view key_id,
                                      const json::Value& request, std::string_view signature) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  auto& preparation_service = *state.ports.model_preparation;

  std::optional<std::string> found_id;
  for (const auto& [id, preparation] : services.preparations) {
    auto key = preparation_service.preparation_key_id(preparation.signing_key);
    if (key && key->size() == 64 && constant_time_equal(*key, key_id)) {
      found_id = id;
      break;
    }
  }
  if (!found_id) return WireResponse::rejected("worker_preparation_auth_invalid");
  ManagedModelPreparation& preparation = services.preparations.at(*found_id);
  // The document the worker was given, without its key, is what it signs
  // with.
  const json::Value& binding = preparation.document;
  auto verified_request =
      preparation_service.verify_request(preparation.signing_key, binding, name_of(op), request, signature);
  if (!verified_request) return WireResponse::rejected(verified_request.error().code());
  if (auto verified = verify_preparation_worker(state, services, *found_id); !verified) {
    return WireResponse::rejected(verified.error().code());
  }

  if (op == Operation::worker_preparation_measure) {
    if (preparation.phase != PreparationPhase::profiling ||
        std::chrono::steady_clock::now() >= preparation.deadline) {
      return WireResponse::rejected("managed_preparation_timeout");
    }
    auto sample = sample_preparation_gpu(state, services, *found_id);
    if (!sample) return WireResponse::rejected(sample.error().code());
    services.promotion_samples[*found_id] = *sample;
    auto answer = preparation_service.sign_measure_response(preparation.signing_key, binding, *verified_request,
                                                            preparation.request.device_id, *sample);
    if (!answer) return WireResponse::rejected(answer.error().code());
    return worker_preparation_measurement_response(*answer);
  }

  // The serving receipt: the worker's own when an instance of the kind has
  // it, else the kind's incumbent.
  std::optional<std::string> serving;
  if (const std::string* worker_receipt = preparation.worker_receipt();
      worker_receipt != nullptr && services.instance_mut(preparation.kind, *worker_receipt) != nullptr) {
    serving = *worker_receipt;
  } else if (const auto& incumbent = services.incumbent(preparation.kind)) {
    serving = incumbent->receipt;
  }

  if (op == Operation::worker_preparation_report) {
    const std::string* report = text_member(request, "report_json");
    if (report == nullptr) return WireResponse::rejected("worker_preparation_auth_invalid");
    auto recorded =
        preparation_service.record_preparation_report(services, preparation, *report, verified_request->to_json());
    if (!recorded) {
      auto answer = preparation_service.sign_response(preparation.signing_key, binding, *verified_request,
                                                      PreparationDecision{"rejected", recorded.error().code()});
      if (!answer) return WireResponse::rejected(answer.error().code());
      return worker_preparation_response(*answer);
    }
  } else {
    if (!preparation.report_digest ||
        !constant_time_equal(*preparation.report_digest, verified_request->report_digest)) {
      return WireResponse::rejected(kIdentityChanged);
    }
  }
  auto decision = preparation_service.observe_preparation(
      preparation, serving ? std::optional<std::string_view>(*serving) : std::nullopt);
  if (!decision) return WireResponse::rejected(decision.error().code());
  auto answer = preparation_service.sign_response(preparation.signing_key, binding, *verified_request, *decision);
  if (!answer) return WireResponse::rejected(answer.error().code());
  return worker_preparation_response(*answer);
}

}  // namespace kelto::runtime_control::managed::dispatch
