#include "runtime/channel/bridge_inner.hpp"

#include <cstdlib>

#include "kelto_core/shared_environment.hpp"
#include "kelto_person_proof/person_proof.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"
#include "runtime/channel/dispatch/admission.hpp"
#include "runtime/channel/dispatch/dispatcher.hpp"

namespace kelto::runtime_control {

BridgeInner::BridgeInner(SessionServices session_services, FamilyServices family_services)
    : services(std::move(family_services)), session(std::move(session_services)) {}

const FamilyHandlers& BridgeInner::handlers() const {
  // A session that serves before its handlers were registered was put
  // together wrongly; no request could be answered.
  if (!handlers_) std::abort();
  return *handlers_;
}

void BridgeInner::register_handlers(FamilyHandlers handlers) {
  if (handlers_) std::abort();
  handlers_.emplace(std::move(handlers));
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
