#pragma once

// The system-one actor of one supervisor: begin, poll, cancel and status of
// jobs, qualification, and what the supervisor asks of the job table.

#include <memory>

#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::system_one {

[[nodiscard]] std::shared_ptr<SystemOneActor> make_system_one_actor();

}  // namespace kelto::runtime_control::managed::system_one
