#pragma once

// The body of a system-one job thread: connects to the engine, proves the
// listener is the engine the desktop launched, sends the request once and
// settles the job with the answer or a reason code. It never retries.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {

// The engine's authority for the job as the actor's owner checks give it
// now (taken twice: before the proof and again before dispatch). It takes
// the services lock, then the job lock; the runner holds neither when it
// asks.
using AuthoritySource = std::function<Result<ConnectionAuthority>(Job& job)>;

struct RunnerSettings {
  AuthoritySource authority;
  // How long the engine has to answer the proof request.
  std::chrono::milliseconds proof_timeout{5'000};
  // How long past the job's deadline the runner still waits for the answer
  // of a dispatched request: a silent engine must not hold its runner
  // forever.
  std::chrono::milliseconds answer_grace{30'000};
};

// The logical name of a runner thread; Linux keeps 15 bytes of a thread
// name, so the thread itself is named kJobThreadOsName.
inline constexpr std::string_view kJobThreadName = "system-one-owned-job";
inline constexpr std::string_view kJobThreadOsName = "s1-owned-job";

// Runs the job to its end on the calling thread; every outcome is written
// into the job. The request body is wiped on every path.
void run_job(ManagedState& state, const std::shared_ptr<Job>& job, std::string request_body,
             const RunnerSettings& settings);

// run_job on a thread of its own, named as above. The caller keeps the
// handle and joins it before the managed state goes.
[[nodiscard]] Result<std::thread> start_job_thread(ManagedState& state, std::shared_ptr<Job> job,
                                                   std::string request_body, RunnerSettings settings);

}  // namespace kelto::runtime_control::managed::system_one
