#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"

#include <poll.h>
#include <signal.h>

#include <thread>

#include "kelto_platform/process.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/utility/process_group.hpp"
#include "runtime/controller/process_tree.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(50);

// Reaps an exited child so that its process group can be confirmed empty
// (a zombie leader still counts as a member).
void reap(ManagedService& instance) {
  if (!instance.child.reaped_status) (void)instance.child.wait();
}

}  // namespace

Result<bool> wait_for_child_exit(ManagedService& instance, std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  UniqueFd handle;
  if (!instance.child.reaped_status) {
    if (auto pidfd = platform::open_pidfd(instance.child.pid)) handle = std::move(*pidfd);
  }
  for (;;) {
    auto status = instance.exit_status();
    if (!status) return fail("managed_stt_status_unavailable");
    if (*status) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    auto slice = std::min<std::chrono::nanoseconds>(deadline - now, kCheckInterval);
    auto ms = std::max<std::chrono::milliseconds::rep>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(slice).count());
    if (handle) {
      pollfd pfd{handle.get(), POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(ms));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
}

Status stop_managed_service(ManagedService& instance, std::chrono::milliseconds kill_wait) {
  auto status = instance.exit_status();
  if (!status) return fail("managed_stt_status_unavailable");
  if (!*status) {
    KELTO_TRY_STATUS(utility::send_unix_group_signal(instance.process_group, SIGTERM));
    bool exited = KELTO_TRY(wait_for_child_exit(instance, kTermGrace));
    if (!exited) {
      KELTO_TRY_STATUS(utility::send_unix_group_signal(instance.process_group, SIGKILL));
      // Bounded: a child that does not die in time is reported, and the
      // services lock is not held forever.
      auto killed = wait_for_child_exit(instance, kill_wait);
      if (!killed || !*killed) return fail("managed_stt_stop_failed");
    }
  }
  reap(instance);
  if (!runtime::controller::confirm_unix_group_gone(instance.process_group, kGroupConfirmation)) {
    return fail("managed_tree_teardown_unconfirmed");
  }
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
