#pragma once

// The local-tools family: the runtime's agent shells, their command network
// and the tools around them. Only the system proxy question is served here
// so far; every other operation of the family is refused with
// "runtime_control_unavailable" until its services exist.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/channel/dispatch/family_handler.hpp"

namespace kelto::runtime_control {

struct LocalToolsContext {
  std::string session_id;
  // The session's stop flag, raised first when the bridge stops: a proxy
  // question gives up when it is set.
  const std::atomic<bool>* stopping = nullptr;
  // The executable started as the system proxy worker; empty: the running
  // executable.
  std::filesystem::path proxy_worker;
};

[[nodiscard]] std::shared_ptr<FamilyHandler> local_tools_handler(LocalToolsContext context);

}  // namespace kelto::runtime_control
