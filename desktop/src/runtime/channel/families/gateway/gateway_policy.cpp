#include "runtime/channel/families/gateway/gateway_policy.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/browser/browser_responses.hpp"
#include "runtime/channel/families/gateway/payloads.hpp"
#include "runtime/channel/protocol/diagnostics.hpp"

namespace kelto::runtime_control {

namespace {

using gateway_compat::GatewayAdmissionState;
using gateway_compat::RelayBindingState;
using gateway_compat::RelayReceipt;
using gateway_compat::ReplayDecision;

constexpr std::string_view kPoisoned = "runtime_control_poisoned";

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

GatewayResponse granted(const GatewayAdmissionState& state, bool allowed, std::string_view decision,
                        std::string_view reason_code) {
  GatewayResponse answer;
  answer.allowed = allowed;
  answer.decision = decision;
  answer.latest_cursor = state.cursor_sequence();
  answer.reason_code = reason_code;
  return answer;
}

// Locks the admission state for the whole operation, answer included, so that
// the reported cursor is the one this operation left. `serve` gives the
// answer of a granted call or the state's refusal code.
template <class Serve>
WireResponse with_admission(GatewayAdmissionSlot& slot, Serve serve) {
  auto held = slot.lock(kPoisoned);
  if (!held) return WireResponse::rejected(held.error().code());
  GatewayAdmissionState& state = **held;
  Result<GatewayResponse> served = serve(state);
  GatewayResponse answer;
  if (served) {
    answer = std::move(*served);
  } else {
    answer.latest_cursor = state.cursor_sequence();
    answer.reason_code = served.error().code();
  }
  answer.diagnosis = diagnostics::diagnosis_for(answer.reason_code);
  return WireResponse::of(answer);
}

template <class Serve>
WireResponse with_relays(RelayBindingSlot& slot, Serve serve) {
  auto held = slot.lock(kPoisoned);
  if (!held) return WireResponse::rejected(held.error().code());
  Result<RelayResponse> served = serve(**held);
  RelayResponse answer;
  if (served) {
    answer = std::move(*served);
  } else {
    answer.action = "rejected";
    answer.reason_code = served.error().code();
  }
  answer.diagnosis = diagnostics::diagnosis_for(answer.reason_code);
  return WireResponse::of(answer);
}

RelayResponse relay_granted(std::string_view action, std::string_view reason_code,
                            std::optional<RelayReceipt> receipt = std::nullopt) {
  RelayResponse answer;
  answer.allowed = true;
  answer.action = action;
  if (receipt) {
    answer.receipt_id = receipt->receipt;
    answer.epoch = receipt->epoch;
  }
  answer.reason_code = reason_code;
  return answer;
}

WireResponse serve_call(const GatewayContext& context, FamilyCall<Family::gateway> call) {
  GatewayAdmissionSlot& admission = *context.admission;
  RelayBindingSlot& relays = *context.relay_bindings;
  return std::visit(
      Overloaded{
          [&](Call<Operation::gateway_admit>& c) {
            const auto& p = c.payload;
            return with_admission(admission, [&](GatewayAdmissionState& state) -> Result<GatewayResponse> {
              auto receipt = KELTO_TRY(state.admit(p.connection_id, p.tenant_id, p.workspace_id,
                                                   p.gateway_session_id, view_of(p.client_kind),
                                                   p.client_capabilities));
              GatewayResponse answer = granted(state, true, "bound", "gateway_binding_allowed");
              answer.receipt_id = receipt;
              return answer;
            });
          },
          [&](Call<Operation::gateway_release>& c) {
            const auto& p = c.payload;
            return with_admission(admission, [&](GatewayAdmissionState& state) -> Result<GatewayResponse> {
              bool released = KELTO_TRY(state.release(p.connection_id, p.receipt_id));
              return granted(state, true, released ? "released" : "already_closed", "gateway_binding_released");
            });
          },
          [&](Call<Operation::gateway_publish_cursor>& c) {
            const auto& p = c.payload;
            return with_admission(admission, [&](GatewayAdmissionState& state) -> Result<GatewayResponse> {
              auto cursor = KELTO_TRY(
                  state.publish_cursor(p.replayable, p.tenant_id, p.workspace_id, p.gateway_session_ids));
              GatewayResponse answer = granted(state, true, "published", "gateway_cursor_allowed");
              answer.cursor = cursor;
              answer.latest_cursor = cursor;
              return answer;
            });
          },
          [&](Call<Operation::gateway_replay>& c) {
            const auto& p = c.payload;
            return with_admission(admission, [&](GatewayAdmissionState& state) -> Result<GatewayResponse> {
              auto replay = KELTO_TRY(state.admit_replay(p.connection_id, p.receipt_id, p.tenant_id,
                                                         p.workspace_id, p.gateway_session_id, p.last_cursor));
              const bool reconcile = replay.decision == ReplayDecision::reconcile;
              GatewayResponse answer =
                  granted(state, !reconcile, gateway_compat::decision_name(replay.decision),
                          reconcile ? "gateway_reconcile_required" : "gateway_replay_allowed");
              // The scope's latest cursor, not the session-wide one.
              answer.latest_cursor = replay.cursor;
              return answer;
            });
          },
          [&](Call<Operation::gateway_presence>& c) {
            const auto& p = c.payload;
            return with_admission(admission, [&](GatewayAdmissionState& state) -> Result<GatewayResponse> {
              bool present = KELTO_TRY(state.has_presence(p.tenant_id, p.workspace_id, p.gateway_session_id,
                                                          view_of(p.client_kind), view_of(p.required_capability)));
              // An absent client is an answer, not a refusal: its decision
              // stays "presence".
              return granted(state, present, "presence",
                             present ? "gateway_presence_online" : "gateway_presence_offline");
            });
          },
          [&](Call<Operation::relay_bind>& c) {
            return with_relays(relays, [&](RelayBindingState& state) -> Result<RelayResponse> {
              auto receipt = KELTO_TRY(state.bind(c.payload));
              return relay_granted("bound", "relay_binding_allowed", receipt);
            });
          },
          [&](Call<Operation::relay_revoke>& c) {
            return with_relays(relays, [&](RelayBindingState& state) -> Result<RelayResponse> {
              bool revoked = KELTO_TRY(state.revoke(c.payload));
              return relay_granted(revoked ? "revoked" : "already_revoked", "relay_binding_revoked");
            });
          },
          [&](Call<Operation::relay_check>& c) {
            return with_relays(relays, [&](RelayBindingState& state) -> Result<RelayResponse> {
              auto receipt = KELTO_TRY(state.check(c.payload));
              return relay_granted("authorized", "relay_binding_authorized", receipt);
            });
          },
      },
      call);
}

}  // namespace

WireResponse dispatch_gateway_operation(const GatewayContext& context, WireOperation operation) {
  // The typed call of a foreign operation would read its payload as another
  // type; refuse to answer instead of bringing the desktop down.
  if (family_of(operation.op()) != Family::gateway) return WireResponse::unwritable("rejected");
  return serve_call(context, take_call<Family::gateway>(std::move(operation)));
}

std::shared_ptr<FamilyHandler> gateway_handler(GatewayContext context) {
  return std::make_shared<DispatchingFamily<GatewayContext, dispatch_gateway_operation>>(std::move(context));
}

}  // namespace kelto::runtime_control
