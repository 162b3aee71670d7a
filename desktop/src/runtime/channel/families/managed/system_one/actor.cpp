#include "runtime/channel/families/managed/system_one/actor.hpp"

#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/qualification.hpp"

namespace kelto::runtime_control::managed::system_one {

namespace {

class Actor final : public SystemOneActor {
 public:
  WireResponse status(const SessionContext& session, ManagedState& state,
                      const payload::SystemOneStatus& request) override {
    return system_one_status(session, state, request);
  }
  WireResponse begin(const SessionContext& session, ManagedState& state,
                     const payload::SystemOneBegin& request) override {
    return system_one_begin(session, state, request);
  }
  WireResponse job_operation(const SessionContext& session, ManagedState& state, const payload::SystemOneJob& request,
                             bool cancel) override {
    return system_one::job_operation(session, state, request, cancel);
  }
  WireResponse qualify(const SessionContext& session, ManagedState& state,
                       const payload::SystemOneQualify& request) override {
    return system_one_qualify(session, state, request);
  }
  bool has_unsettled(ManagedServices& services, std::string_view receipt) override {
    return system_one_has_unsettled(services, receipt);
  }
  std::vector<std::thread> owned_process_dead(ManagedServices& services, std::string_view receipt) override {
    return system_one_owned_process_dead(services, receipt);
  }
};

}  // namespace

std::shared_ptr<SystemOneActor> make_system_one_actor() { return std::make_shared<Actor>(); }

}  // namespace kelto::runtime_control::managed::system_one
