// Person signing of approvals: the web user interface asks the session for
// a person proof before it sends a person-only request to the backend. A
// browser-task consent resolution gets more than a signature: its body is
// checked against the pending task, the task's source is re-verified when
// the person approves, and the decision is recorded on the task's pending
// person request, which the browser task policy later consumes.

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "runtime/channel/bridge/runtime_control_bridge.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control {

enum class BrowserConsentSessionKind : std::uint8_t { task };

}  // namespace kelto::runtime_control

namespace kelto::json {
template <>
inline constexpr auto enum_names<runtime_control::BrowserConsentSessionKind> =
    std::array<std::string_view, 1>{"task"};
}  // namespace kelto::json

namespace kelto::runtime_control {

namespace {

namespace pp = person_proof;

constexpr std::size_t kMaxApprovalBody = 65536;
constexpr std::string_view kRequestInvalid = "person_proof_request_invalid";
constexpr std::string_view kUnavailable = "person_proof_unavailable";
constexpr std::string_view kContextInvalid = "browser_approval_context_invalid";
constexpr std::string_view kPolicyUnavailable = "browser_policy_unavailable";

struct BrowserPersonChoice {
  BrowserConsentSessionKind browser_session_access{};
  static constexpr auto keys =
      json::keys(json::required("browser_session_access", &BrowserPersonChoice::browser_session_access));
};

struct BrowserPersonBody {
  std::string request_id;
  bool approved = false;
  std::optional<BrowserPersonChoice> response;
  std::optional<std::string> resolution_source;
  std::optional<std::string> expected_run_id;
  std::optional<std::uint64_t> expected_state_version;
  std::optional<std::string> expected_assistant_message_id;
  static constexpr auto keys = json::keys(
      json::required("request_id", &BrowserPersonBody::request_id),
      json::required("approved", &BrowserPersonBody::approved),
      json::nullable("response", &BrowserPersonBody::response),
      json::nullable("resolution_source", &BrowserPersonBody::resolution_source),
      json::nullable("expected_run_id", &BrowserPersonBody::expected_run_id),
      json::nullable("expected_state_version", &BrowserPersonBody::expected_state_version),
      json::nullable("expected_assistant_message_id", &BrowserPersonBody::expected_assistant_message_id));
};

Result<std::string> plain_sign(const BridgeInner& bridge, const pp::PersonProofRequest& request) {
  if (!bridge.person_signer) return fail(kUnavailable);
  auto proof = bridge.person_signer->sign_now(bridge.person_audience, request);
  if (proof) return std::move(*proof);
  // No clock or no entropy: the signer cannot sign now; anything else is
  // the request's or the audience's fault.
  if (proof.error().kind == pp::ProofError::Kind::invalid_field) return fail(kRequestInvalid);
  return fail(kUnavailable);
}

bool bounded_identifier(const std::optional<std::string>& value) {
  return !value || (!value->empty() && value->size() <= 256);
}

// The body's fit with the pending task.
bool fits_pending_task(const BrowserPersonBody& body, const PendingTaskPreparation& preparation,
                       const NativePendingPersonRequest& person_request) {
  if (body.request_id != person_request.request_id()) return false;
  if (body.resolution_source && *body.resolution_source != "desktop") return false;
  if (body.expected_run_id && *body.expected_run_id != preparation.lookup.run_id) return false;
  if (!bounded_identifier(body.expected_assistant_message_id)) return false;
  if (!bounded_identifier(body.expected_run_id)) return false;
  if (body.approved && !body.response) return false;
  return true;
}

struct MatchedTask {
  std::string key;
  PendingTaskPreparation preparation;
  std::shared_ptr<NativePendingPersonRequest> person_request;
};

Status verify_source(BridgeInner& bridge, const PendingTaskPreparation& preparation) {
  return bridge.session.browser_tasks->verify_source(bridge, preparation);
}

}  // namespace

Result<std::string> RuntimeControlBridge::person_sign_with_approval_body(
    pp::PersonProofRequest request, std::optional<std::string> approval_body) {
  BridgeInner& bridge = *inner_;

  // Size, session, operation; a request without a body is signed as it
  // is.
  if (approval_body && approval_body->size() > kMaxApprovalBody) return fail(kRequestInvalid);
  if (bridge.stopping.load(std::memory_order_acquire)) return fail(kUnavailable);
  if (!pp::is_person_operation(request.operation)) return fail("person_proof_operation_invalid");
  if (!approval_body) return plain_sign(bridge, request);

  // The body must be the JSON document whose digest is signed.
  if (pp::body_digest(*approval_body) != request.body_sha256) return fail(kRequestInvalid);
  auto parsed = json::parse(*approval_body);
  if (!parsed) return fail(kRequestInvalid);

  // The pending browser task it resolves, if any.
  std::optional<MatchedTask> matched;
  {
    auto policy = KELTO_TRY(bridge.browser_policy.lock(kPolicyUnavailable));
    const json::Value* request_id = parsed->is_object() ? parsed->find("request_id") : nullptr;
    if (request_id != nullptr && request_id->is_string()) {
      for (const auto& [key, preparation] : policy->preparations.pending) {
        if (preparation.person_request &&
            preparation.person_request->request_id() == request_id->as_string()) {
          matched = MatchedTask{key, preparation, preparation.person_request};
          break;
        }
      }
    }
  }
  if (!matched) return plain_sign(bridge, request);

  // Only the approval resolution itself, resolved at the desktop, in
  // exactly the body's record form.
  if (request.operation != "approval.resolve" || request.method != "POST" ||
      request.path != "/api/approvals/resolve" || !request.query.empty()) {
    return fail(kRequestInvalid);
  }
  if (const json::Value* source = parsed->find("resolution_source");
      source != nullptr && !(source->is_string() && source->as_string() == "desktop")) {
    return fail(kRequestInvalid);
  }
  auto body = json::read<BrowserPersonBody>(*parsed);
  if (!body) return fail(kRequestInvalid);

  // The body fits the task, the source still holds, and the task is
  // still the one that was copied.
  if (!fits_pending_task(*body, matched->preparation, *matched->person_request)) {
    return fail(kContextInvalid);
  }
  if (body->approved) KELTO_TRY_STATUS(verify_source(bridge, matched->preparation));
  {
    auto policy = KELTO_TRY(bridge.browser_policy.lock(kPolicyUnavailable));
    KELTO_TRY_STATUS(consent::exact_record(policy->preparations.pending, matched->key,
                                           matched->preparation, matched->person_request));
  }

  // Signed, and checked with a verifier that knows only this key.
  auto proof = KELTO_TRY(plain_sign(bridge, request));
  auto verifier = pp::PersonProofVerifier::create(bridge.person_audience, {bridge.person_signer->person_key()});
  if (!verifier) return fail(kUnavailable);
  if (auto verified = verifier->verify(std::string_view(proof), request); !verified) {
    return fail(verified.error());
  }

  // The source once more after the slow steps, then the decision is
  // recorded under the policy lock and the request's own lock, in that
  // order.
  if (body->approved) KELTO_TRY_STATUS(verify_source(bridge, matched->preparation));
  {
    auto policy = KELTO_TRY(bridge.browser_policy.lock(kPolicyUnavailable));
    KELTO_TRY_STATUS(consent::exact_record(policy->preparations.pending, matched->key,
                                           matched->preparation, matched->person_request));
    auto decision = KELTO_TRY(matched->person_request->decision.lock(kPolicyUnavailable));
    PersonDecision& state = *decision;
    if (state == PersonDecision::undecided) {
      state = body->approved ? PersonDecision::approved : PersonDecision::denied;
    } else if (body->approved ? (state != PersonDecision::approved &&
                                 state != PersonDecision::approved_and_consumed)
                              : state != PersonDecision::denied) {
      return fail(kContextInvalid);
    }
  }
  return proof;
}

namespace consent {

Status exact_record(const std::map<std::string, PendingTaskPreparation>& pending, const std::string& key,
                    const PendingTaskPreparation& copied,
                    const std::shared_ptr<NativePendingPersonRequest>& person_request) {
  auto it = pending.find(key);
  if (it == pending.end()) return fail("browser_task_revoked");
  const PendingTaskPreparation& current = it->second;
  if (json::write(current.lookup) != json::write(copied.lookup) || current.person_request != person_request ||
      !current.task_binding || current.task_binding != copied.task_binding) {
    return fail("browser_task_revoked");
  }
  return ok();
}

}  // namespace consent
}  // namespace kelto::runtime_control
