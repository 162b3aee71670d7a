#include "runtime/channel/bridge_inner.hpp"

#include <limits>

#include "kelto_core/shared_environment.hpp"
#include "kelto_person_proof/person_proof.hpp"
#include "kelto_private_control_bridge/private_control_bridge.hpp"
#include "runtime/channel/dispatch/admission.hpp"
#include "runtime/channel/dispatch/dispatcher.hpp"
#include "runtime/channel/families/registry.hpp"

namespace kelto::runtime_control {

Result<SessionTokens> SessionTokens::fresh() {
  SessionTokens tokens;
  for (SecretString* slot :
       {&tokens.control, &tokens.policy, &tokens.terminal, &tokens.code, &tokens.viewer,
        &tokens.inference, &tokens.script, &tokens.browser, &tokens.vault_bootstrap_runtime,
        &tokens.vault_bootstrap_backend}) {
    auto token = KELTO_TRY(fresh_token(32));
    *slot = SecretString::take(token);
  }
  return tokens;
}

BridgeInner::BridgeInner() = default;

const FamilyHandlers& BridgeInner::handlers() {
  std::call_once(handlers_once_, [this] { handlers_.emplace(register_family_handlers(*this)); });
  return *handlers_;
}
BridgeInner::~BridgeInner() = default;

void BridgeInner::expire_timed_out() {
  services.recording_audio->expire();
  services.managed->expire_managed_preparations(*this);
  keep_awake->expire_leases(power::Clock::now());
}

bool BridgeInner::admitted_during_shutdown_export(Lane lane, const WireRequest& request) {
  return shutdown_export_admitted(*this, lane, request);
}

std::optional<WireResponse> BridgeInner::admit(const WireRequest& request, Lane lane) {
  return admit_regular_control_request(request, *this, lane);
}

WireResponse BridgeInner::dispatch(WireRequest request, Lane lane, RequestContext context) {
  return dispatch_request_on_lane(std::move(request), *this, lane, std::move(context));
}

FamilyHandler& BridgeInner::handler_of(Operation op) { return handlers().of(family_of(op)); }

std::uint64_t BridgeInner::elapsed_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - started_at;
  if (elapsed.count() < 0) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace kelto::runtime_control
