#pragma once

// The body of a system-one job thread: connects to the engine, proves the
// listener is the engine the desktop launched, sends the request once and
// settles the job with the answer or a reason code. It never retries.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {

// The engine's authority for the job as the actor's owner checks give it
// now (taken twice: before the proof and again before dispatch). It takes
// the services lock, then the job lock; the runner holds neither when it
// asks.
using AuthoritySource = std::function<Result<ConnectionAuthority>(const std::shared_ptr<Job>& job)>;

struct RunnerSettings {
  AuthoritySource authority;
  // How long the engine has to answer the proof request.
  std::chrono::milliseconds proof_timeout{5'000};
  // How long past the job's deadline the runner still waits for the answer
  // of a dispatched request: a silent engine must not hold its runner
  // forever.
  std::chrono::milliseconds answer_grace{30'000};
};

// Runs the job to its end on the calling thread; every outcome is written
// into the job. The request body is wiped on every path.
void run_job(ManagedState& state, const std::shared_ptr<Job>& job, std::string request_body,
             const RunnerSettings& settings);

// The same with the actor's own ownership checks as the authority and the
// standard time limits: the body of a "system-one-owned-job" thread.
void run_job(ManagedState& state, const std::shared_ptr<Job>& job, std::string request_body);

}  // namespace kelto::runtime_control::managed::system_one
