#pragma once

// The gateway family: the runtime gateway's connection receipts, event
// cursors and presence, and the paired phones' relay bindings, answered from
// the session's in-memory states. The states decide every value check and
// every change; this family picks the lock, refuses while that lock is
// poisoned and shapes the answer.

#include <memory>

#include "kelto_core/sync.hpp"
#include "kelto_gateway_compat/admission.hpp"
#include "kelto_gateway_compat/relay_binding.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"

namespace kelto::runtime_control {

// Each state sits behind a lock of its own; no operation holds both, nor
// either together with another lock of the session.
using GatewayAdmissionSlot = Guarded<gateway_compat::GatewayAdmissionState>;
using RelayBindingSlot = Guarded<gateway_compat::RelayBindingState>;

// What the family sees of the session: its two states, nothing else.
struct GatewayContext {
  // Owned by the session, which outlives its handlers.
  GatewayAdmissionSlot* admission = nullptr;
  // Shared with the credential-management entry, which checks a phone's
  // binding in this same state before serving its deletes.
  std::shared_ptr<RelayBindingSlot> relay_bindings;
};

// Serves one gateway or relay operation: kind "gateway" or "relay" whether
// the state granted or refused it, "rejected" with
// "runtime_control_poisoned" once the operation's lock is poisoned. An
// operation of another family is a routing fault: it gets no answer (the
// connection closes) and nothing of it is logged.
[[nodiscard]] WireResponse dispatch_gateway_operation(const GatewayContext& context, WireOperation operation);

[[nodiscard]] std::shared_ptr<FamilyHandler> gateway_handler(GatewayContext context);

}  // namespace kelto::runtime_control
