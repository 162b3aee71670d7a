#pragma once

// The session factory of the channel's families with a real managed-service
// supervisor: every session gets a fresh one.

#include <functional>

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"

namespace kelto::runtime_control::managed {

// The managed family is a fresh supervisor for each session; the other
// families come from `others`, or stay unwired.
[[nodiscard]] std::function<FamilyServices()> families_with_managed_supervisor(
    ManagedConfig config, ManagedPorts ports = {}, std::function<FamilyServices()> others = {});

}  // namespace kelto::runtime_control::managed
