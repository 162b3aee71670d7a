#include "runtime/channel/families/keep_awake/power.hpp"

#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/keep_awake/payloads.hpp"
#include "runtime/channel/families/keep_awake/responses.hpp"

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

class KeepAwakeHandler final : public TypedFamilyHandler<Family::keep_awake> {
 public:
  explicit KeepAwakeHandler(KeepAwakeContext context) : c_(std::move(context)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::keep_awake> call, RequestContext) override {
    power::KeepAwakeOwner& owner = *c_.owner;
    const std::string& session = c_.session_id;
    const auto now = power::Clock::now();
    return std::visit(
        Overloaded{
            [&](Call<Operation::power_keep_awake_acquire>& c) {
              return reply(owner.acquire(session, *c_.stopping, c.payload.reason.value, c.payload.lease_ms, now));
            },
            [&](Call<Operation::power_keep_awake_renew>& c) {
              return reply(owner.renew(session, *c_.stopping, c.payload.lease_id, c.payload.lease_ms, now));
            },
            [&](Call<Operation::power_keep_awake_release>& c) {
              return reply(owner.release(session, c.payload.lease_id, now));
            },
            [&](Call<Operation::power_keep_awake_release_all>&) { return reply(owner.release_session(session, now)); },
            [&](Call<Operation::power_keep_awake_status>&) { return reply(owner.status(session, now)); },
        },
        call);
  }

 private:
  KeepAwakeContext c_;
};

}  // namespace

std::shared_ptr<FamilyHandler> keep_awake_handler(KeepAwakeContext context) {
  return std::make_shared<KeepAwakeHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
