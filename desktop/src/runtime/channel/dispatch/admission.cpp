#include "runtime/channel/dispatch/admission.hpp"

#include <limits>

#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_payloads.hpp"

namespace kelto::runtime_control {

namespace {

using enum Operation;

std::size_t index_of(Operation op) { return static_cast<std::size_t>(op); }

bool in_range(Operation op, Operation first, Operation last) {
  return index_of(op) >= index_of(first) && index_of(op) <= index_of(last);
}

// Which tokens matched; every comparison runs over the whole token whatever
// the others found.
struct Matches {
  bool control = false, policy = false, terminal = false, code = false, viewer = false,
       inference = false, script = false, browser = false, vault_runtime = false,
       vault_backend = false;
};

Matches match_tokens(std::string_view presented, const SessionTokens& t) {
  Matches m;
  m.control = constant_time_equal(presented, t.control.reveal());
  m.policy = constant_time_equal(presented, t.policy.reveal());
  m.terminal = constant_time_equal(presented, t.terminal.reveal());
  m.code = constant_time_equal(presented, t.code.reveal());
  m.viewer = constant_time_equal(presented, t.viewer.reveal());
  m.inference = constant_time_equal(presented, t.inference.reveal());
  m.script = constant_time_equal(presented, t.script.reveal());
  m.browser = constant_time_equal(presented, t.browser.reveal());
  m.vault_runtime = constant_time_equal(presented, t.vault_bootstrap_runtime.reveal());
  m.vault_backend = constant_time_equal(presented, t.vault_bootstrap_backend.reveal());
  return m;
}

bool reads_runtime_token(const WireRequest& request) {
  if (request.operation.op() != vault_bootstrap_read) return false;
  const auto* payload = request.operation.payload<VaultBootstrapRead>();
  return payload != nullptr && payload->item == "runtime_token";
}

// The "lane" member of a mark_gpu_ready request.
std::optional<std::string> mark_ready_lane(const WireOperation& operation) {
  const auto* payload = operation.payload<payload::MarkGpuReady>();
  // Without its record nothing shows that the speech lanes are left alone, so
  // the request counts as one of them.
  if (payload == nullptr) return std::string("stt");
  return payload->lane;
}

bool inference_may_call(const WireRequest& request) {
  switch (request.operation.op()) {
    case stt_inventory:
    case observe_model_preparation:
    case promote_model_preparation:
    case cancel_model_preparation:
    case start_llama:
    case gpu_capacity:
    case status_llama:
    case stop_llama:
    case system_one_status:
    case system_one_begin:
    case system_one_poll:
    case system_one_cancel:
    case system_one_qualify:
      return true;
    case mark_gpu_ready: {
      auto lane = mark_ready_lane(request.operation);
      return !lane || (*lane != "stt" && *lane != "tts");
    }
    default:
      return false;
  }
}

bool policy_may_call(Operation op) {
  switch (op) {
    case private_inference_broker:
    case recording_audio:
    case speech_capture:
    case speech_observation:
    case credential_management:
      return true;
    default:
      return in_range(op, notification_deliver, power_keep_awake_status) ||
             in_range(op, validate_run_transition, relay_check);
  }
}

bool permitted(const WireRequest& request, const Matches& m, Lane lane) {
  const Operation op = request.operation.op();
  if (m.vault_backend && lane == Lane::vault_bootstrap && reads_runtime_token(request)) return true;
  if (op == script_runtime_admission) return m.script;
  if (lane == Lane::vault_bootstrap) return m.vault_runtime;
  if (lane == Lane::browser_control) return m.browser;
  if (m.control) return true;
  if (m.inference && inference_may_call(request)) return true;
  if (m.viewer && (op == source_backend_attestation || in_range(op, viewer_attest_session, viewer_revoke_all))) {
    return true;
  }
  if (m.terminal && in_range(op, terminal_controls_capabilities, terminal_cancel_all)) return true;
  if (m.code && in_range(op, code_start, code_stop_workspace)) return true;
  if (m.policy && policy_may_call(op)) return true;
  return false;
}

}  // namespace

bool lane_serves(Lane lane, Operation op) noexcept {
  const bool bootstrap = in_range(op, vault_bootstrap_read, discard_native_credential_session);
  const bool browser = in_range(op, chrome_launch, browser_revoke_run);
  switch (lane) {
    case Lane::runtime_control: return !bootstrap && !browser;
    case Lane::vault_bootstrap: return bootstrap;
    case Lane::browser_control: return browser;
  }
  return false;
}

std::uint8_t operation_class(Operation op) noexcept {
  const auto i = index_of(op);
  if (i == 44) return 8;
  if ((i <= 5) || i == 8 || i == 12 || i == 43 || (i >= 45 && i <= 102) || (i >= 165 && i <= 189)) {
    return 7;
  }
  if (i >= 190 && i <= 199) return 11;
  if (i >= 200 && i <= 207) return 12;
  if (i >= 208 && i <= 212) return 13;
  if (i >= 213 && i <= 215) return 14;
  return 9;  // 6, 7, 9-11, 13-42, 103-164
}

std::string_view private_control_reason(std::uint8_t code) noexcept {
  switch (code) {
    case 0:
    case 1: return "runtime_control_session_mismatch";
    case 2: return "runtime_control_sequence_invalid";
    case 4: return "runtime_control_backpressure";
    case 5:
    case 6: return "runtime_control_unavailable";
    case 7: return "runtime_control_request_cancelled";
    case 10: return "runtime_control_deadline_exceeded";
    default: return "runtime_control_request_invalid";
  }
}

bool shutdown_export_admitted(BridgeInner& bridge, Lane lane, const WireRequest& request) {
  if (lane == Lane::runtime_control) return false;
  if (!bridge.stopping.load(std::memory_order_acquire) ||
      !bridge.auxiliary_lanes_open.load(std::memory_order_acquire)) {
    return false;
  }
  if (lane == Lane::vault_bootstrap) return reads_runtime_token(request);
  const Operation op = request.operation.op();
  if (op != browser_system && op != browser_vault_state) return false;
  return bridge.services.browser->shutdown_export_admitted(request);
}

std::optional<WireResponse> admit_regular_control_request(const WireRequest& request,
                                                          BridgeInner& bridge, Lane lane) {
  const Operation op = request.operation.op();
  const Matches matches = match_tokens(request.auth_token.reveal(), bridge.tokens);
  if (!permitted(request, matches, lane)) return WireResponse::rejected("runtime_control_unauthorized");

  if (request.session_id.size() != bridge.session_id.size() ||
      request.session_id != bridge.session_id) {
    return WireResponse::rejected("runtime_control_session_mismatch");
  }

  const bool stopping = bridge.stopping.load(std::memory_order_acquire);
  if (shutdown_export_admitted(bridge, lane, request)) return std::nullopt;
  if (stopping && lane != Lane::runtime_control) {
    return WireResponse::rejected("runtime_control_unavailable");
  }

  if (in_range(op, vault_bootstrap_read, discard_native_credential_session)) return std::nullopt;

  auto gate = bridge.private_control.lock("runtime_control_unavailable");
  if (!gate) return WireResponse::rejected(gate.error().code());
  PrivateControl& control = ***gate;

  // Take the next sequence number; the largest value is never handed out.
  std::uint64_t sequence = bridge.sequence.load();
  do {
    if (sequence == std::numeric_limits<std::uint64_t>::max()) {
      return WireResponse::rejected("runtime_control_sequence_invalid");
    }
  } while (!bridge.sequence.compare_exchange_weak(sequence, sequence + 1));

  const std::uint8_t klass = operation_class(op);
  const std::uint64_t now_ms = bridge.elapsed_ms();
  const auto submitted = control.submit_request(static_cast<std::uint16_t>(klass + 1), sequence,
                                                5000, klass, now_ms);
  switch (submitted.stage) {
    case PrivateControlSubmit::Stage::frame:
      return WireResponse::rejected("runtime_control_request_invalid");
    case PrivateControlSubmit::Stage::envelope:
      return WireResponse::rejected(submitted.code < 11 ? private_control_reason(submitted.code)
                                                        : "runtime_control_request_invalid");
    case PrivateControlSubmit::Stage::submit:
      if (submitted.code != kPrivateControlQueued) {
        return WireResponse::rejected(private_control_reason(submitted.code));
      }
      break;
  }
  const auto next = control.process_next(now_ms);
  if (next.failed) return WireResponse::rejected(private_control_reason(next.code));
  if (next.code != klass) return WireResponse::rejected("runtime_control_request_invalid");
  return std::nullopt;
}

}  // namespace kelto::runtime_control
