#include "runtime/channel/bridge_inner.hpp"

#include "kelto_core/shared_environment.hpp"
#include "kelto_person_proof/person_proof.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"
#include "runtime/channel/dispatch/admission.hpp"
#include "runtime/channel/dispatch/dispatcher.hpp"
#include "runtime/channel/families/registry.hpp"

namespace kelto::runtime_control {

BridgeInner::BridgeInner() = default;

const FamilyHandlers& BridgeInner::handlers() {
  std::call_once(handlers_once_, [this] { handlers_.emplace(register_family_handlers(*this)); });
  return *handlers_;
}
BridgeInner::~BridgeInner() = default;

void BridgeInner::expire_timed_out() {
  services.recording_audio->expire();
  services.managed->expire_managed_preparations();
  keep_awake->expire_leases(power::Clock::now());
}

bool BridgeInner::admitted_during_shutdown_export(Lane lane, const WireRequest& request) {
  return shutdown_export_admitted(*this, handlers(), lane, request);
}

std::optional<WireResponse> BridgeInner::admit(const WireRequest& request, Lane lane) {
  return admit_regular_control_request(request, *this, handlers(), lane);
}

WireResponse BridgeInner::dispatch(WireRequest request, Lane lane, RequestContext context) {
  return dispatch_request_on_lane(std::move(request), *this, handlers(), lane, std::move(context));
}

FamilyHandler& BridgeInner::handler_of(Operation op) { return handlers().of(family_of(op)); }

}  // namespace kelto::runtime_control
