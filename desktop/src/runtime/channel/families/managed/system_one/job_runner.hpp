#pragma once

// The body of a system-one job thread: connects to the engine, proves the
// listener is the engine the desktop launched, sends the request once and
// settles the job with the answer or a reason code.

#include <memory>
#include <string>

#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {

// Runs the job to its end on the calling thread. The request body is wiped
// on every path. Every runner thread is joined before the managed state goes.
void run_job(ManagedState& state, const std::shared_ptr<Job>& job, std::string request_body);

}  // namespace kelto::runtime_control::managed::system_one
