#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"

#include <thread>

#include "kelto_platform/process_group.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/utility/process_group.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(50);

// Reaps an exited child so that its status is collected and its zombie
// leaves the process table.
void reap(ManagedService& instance) {
  if (!instance.child.reaped_status) (void)instance.child.wait();
}

platform::ProcessHandle handle_of(const ManagedService& instance) {
  if (instance.child.reaped_status) return platform::ProcessHandle::reaped(instance.child.pid);
  return platform::ProcessHandle::open(instance.child.pid);
}

}  // namespace

Result<bool> wait_for_child_exit(ManagedService& instance, std::chrono::nanoseconds timeout) {
  auto status = instance.exit_status();
  if (!status) return fail("managed_stt_status_unavailable");
  if (*status) return true;
  auto exited = handle_of(instance).wait_exit(timeout, kCheckInterval);
  if (!exited) return fail("managed_stt_status_unavailable");
  return *exited;
}

Status stop_managed_service(ManagedService& instance, std::chrono::milliseconds kill_wait) {
  auto status = instance.exit_status();
  if (!status) return fail("managed_stt_status_unavailable");
  platform::TerminateOptions options;
  options.grace = kTermGrace;
  options.scope = platform::TerminateOptions::Scope::leader;
  // Bounded: a child that does not die in time is reported, and the
  // services lock is not held forever.
  options.kill_wait = kill_wait;
  options.confirmation = kGroupConfirmation;
  auto group = platform::ProcessGroup::pinned(instance.process_group, handle_of(instance));
  auto stopped = group.terminate(options);
  // Any failure of the confirmation is the tree's, whatever the group said.
  const bool unconfirmed = !stopped && (stopped.error() == platform::group_code::kTeardownUnconfirmed ||
                                        stopped.error() == platform::group_code::kNotOwned);
  if (!stopped && !unconfirmed) return fail(utility::kManagedGroupCodes.map(stopped.error()));
  reap(instance);
  if (unconfirmed) return fail("managed_tree_teardown_unconfirmed");
  if (instance.lease) {
    KELTO_TRY_STATUS(instance.lease->clear_if_current());
    instance.lease.reset();
  }
  instance.log_drain.reset();
  return ok();
}

Status reap_exited_extra_instances(ManagedServices& services, SystemOneActor& system_one, ServiceKind kind,
                                   std::chrono::milliseconds kill_wait) {
  for (std::size_t i = 0; i < services.extras.size();) {
    auto& [extra_kind, instance] = services.extras[i];
    if (extra_kind != kind) {
      ++i;
      continue;
    }
    auto status = instance.exit_status();
    if (!status) return fail("managed_stt_status_unavailable");
    if (!*status) {
      ++i;
      continue;
    }
    const std::optional<int> code = exit_code_of(**status);
    if (!stop_managed_service(instance, kill_wait)) return fail("managed_stt_stop_failed");
    const std::string receipt = instance.receipt;
    services.extras.erase(services.extras.begin() + static_cast<std::ptrdiff_t>(i));
    dispatch::retire_managed_receipt(services, system_one, receipt);
    services.exited[receipt] = ExitRecord{kind, code};
  }
  return ok();
}

Status drain_system_one_threads(ManagedState& state) {
  std::vector<std::thread> threads;
  {
    auto services = state.services.lock(kPoisoned);
    if (!services) return fail(kPoisoned);
    threads = std::move((*services)->system_one_threads);
    (*services)->system_one_threads.clear();
  }
  for (std::size_t i = 0; i < threads.size(); ++i) {
    auto& thread = threads[i];
    if (!thread.joinable()) continue;
    if (thread.get_id() != std::this_thread::get_id()) {
      thread.join();
      continue;
    }
    auto services = state.services.lock(kPoisoned);
    if (!services) {
      // The remaining handles are dropped without a join.
      for (std::size_t k = i; k < threads.size(); ++k) {
        if (threads[k].joinable()) threads[k].detach();
      }
      return fail(kPoisoned);
    }
    (*services)->system_one_threads.push_back(std::move(thread));
  }
  return ok();
}

}  // namespace kelto::runtime_control::managed::lifecycle
