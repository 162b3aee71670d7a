#include "runtime/channel/dispatch/admission.hpp"

#include <limits>

#include <utility>

namespace kelto::runtime_control {

namespace {

// Which tokens the presented one matched; every comparison runs over the
// whole token whatever the others found.
TokenSet match_tokens(std::string_view presented, const SessionTokens& t) {
  const std::pair<Token, const SecretString*> tokens[] = {
      {Token::control, &t.control},
      {Token::policy, &t.policy},
      {Token::terminal, &t.terminal},
      {Token::code, &t.code},
      {Token::viewer, &t.viewer},
      {Token::inference, &t.inference},
      {Token::script, &t.script},
      {Token::browser, &t.browser},
      {Token::vault_runtime, &t.vault_bootstrap_runtime},
      {Token::vault_backend, &t.vault_bootstrap_backend},
  };
  TokenSet matched;
  for (const auto& [token, secret] : tokens) {
    const bool equal = constant_time_equal(presented, secret->reveal());
    if (equal) matched = matched | token;
  }
  return matched;
}

// The row's tokens, or its guarded token when the payload's guard passes.
bool permitted(const WireOperation& operation, TokenSet matched) {
  const OperationInfo& row = info(operation.op());
  if (row.tokens.intersects(matched)) return true;
  return row.guard != Token::none && matched.intersects(row.guard) && operation.guard_passes();
}

}  // namespace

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
  const Operation op = request.operation.op();
  if (!lane_serves(lane, op)) return false;
  if (!bridge.stopping.load(std::memory_order_acquire) ||
      !bridge.auxiliary_lanes_open.load(std::memory_order_acquire)) {
    return false;
  }
  switch (info(op).shutdown_export) {
    case ShutdownExport::never: return false;
    case ShutdownExport::guarded: return request.operation.guard_passes();
    case ShutdownExport::family: return bridge.handlers().of(family_of(op)).admitted_during_shutdown_export(request);
  }
  return false;
}

std::optional<WireResponse> admit_regular_control_request(const WireRequest& request,
                                                          BridgeInner& bridge, Lane lane) {
  const Operation op = request.operation.op();
  const TokenSet matched = match_tokens(request.auth_token.reveal(), bridge.tokens);
  if (!permitted(request.operation, matched)) return WireResponse::rejected("runtime_control_unauthorized");

  if (request.session_id.size() != bridge.session_id.size() ||
      request.session_id != bridge.session_id) {
    return WireResponse::rejected("runtime_control_session_mismatch");
  }

  const bool stopping = bridge.stopping.load(std::memory_order_acquire);
  if (shutdown_export_admitted(bridge, lane, request)) return std::nullopt;
  if (stopping && lane != Lane::runtime_control) {
    return WireResponse::rejected("runtime_control_unavailable");
  }

  if (info(op).gate == Gate::unsequenced) return std::nullopt;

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
