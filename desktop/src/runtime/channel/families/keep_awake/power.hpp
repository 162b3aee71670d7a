#pragma once

// The keep-awake family: the runtime's leases against idle sleep.

#include <atomic>
#include <memory>
#include <string>

#include "kelto_platform/power.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"

namespace kelto::runtime_control {

// What the family sees of the session: its identifier, its stop flag and the
// keep-awake owner the leases live in.
struct KeepAwakeContext {
  std::string session_id;
  const std::atomic<bool>* stopping = nullptr;
  power::KeepAwakeOwner* owner = nullptr;
};

// Answers "power_keep_awake" for the five keep-awake operations; never
// refuses the owner's outcomes.
[[nodiscard]] std::shared_ptr<FamilyHandler> keep_awake_handler(KeepAwakeContext context);

}  // namespace kelto::runtime_control
