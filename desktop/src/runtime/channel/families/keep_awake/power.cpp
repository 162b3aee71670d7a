#include "runtime/channel/families/keep_awake/power.hpp"

#include "runtime/channel/families/keep_awake/power_payloads.hpp"
#include "runtime/channel/protocol/channel_responses.hpp"

namespace kelto::runtime_control {

namespace {

WireResponse reply(const power::Outcome& outcome) {
  PowerKeepAwakeResponse response;
  response.lease_id = outcome.lease_id;
  response.lease_ms = outcome.lease_ms;
  response.active = outcome.active;
  response.supported = outcome.supported;
  response.lease_count = outcome.lease_count;
  response.reason_code = outcome.reason_code;
  response.diagnosis = std::string(power::diagnosis(outcome.reason_code));
  return WireResponse::of(response);
}

}  // namespace

WireResponse dispatch_power_operation(BridgeInner& bridge, WireOperation operation) {
  power::KeepAwakeOwner& owner = *bridge.keep_awake;
  const std::string& session = bridge.session_id;
  const auto now = power::Clock::now();
  switch (operation.op()) {
    case Operation::power_keep_awake_acquire:
      if (const auto* p = operation.payload<KeepAwakeAcquire>()) {
        return reply(owner.acquire(session, bridge.stopping, p->reason.value, p->lease_ms, now));
      }
      break;
    case Operation::power_keep_awake_renew:
      if (const auto* p = operation.payload<KeepAwakeRenew>()) {
        return reply(owner.renew(session, bridge.stopping, p->lease_id, p->lease_ms, now));
      }
      break;
    case Operation::power_keep_awake_release:
      if (const auto* p = operation.payload<KeepAwakeRelease>()) {
        return reply(owner.release(session, p->lease_id, now));
      }
      break;
    case Operation::power_keep_awake_release_all: return reply(owner.release_session(session, now));
    case Operation::power_keep_awake_status: return reply(owner.status(session, now));
    default: break;
  }
  return WireResponse::rejected("runtime_control_request_invalid");
}

}  // namespace kelto::runtime_control
