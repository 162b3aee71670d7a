#include "runtime/channel/dispatch/dispatcher.hpp"

#include "runtime/channel/dispatch/admission.hpp"

namespace kelto::runtime_control {

WireResponse dispatch_request_on_lane(WireRequest request, BridgeInner& bridge, Lane lane, RequestContext context) {
  const Operation op = request.operation.op();
  if (!lane_serves(lane, op)) return WireResponse::rejected("runtime_control_lane_mismatch");
  FamilyHandler& handler = bridge.handlers().of(family_of(op));
  if (info(op).gate == Gate::self_admitted) {
    // The family checks the credentials itself; they travel with the request.
    context.claimed_session_id = std::move(request.session_id);
    context.presented_token = std::move(request.auth_token);
    return handler.serve(std::move(request.operation), std::move(context));
  }
  if (auto refusal = admit_regular_control_request(request, bridge, lane)) return std::move(*refusal);
  request.auth_token.clear();
  secure_wipe(request.session_id);
  return handler.serve(std::move(request.operation), std::move(context));
}

}  // namespace kelto::runtime_control
