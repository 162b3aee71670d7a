#include "runtime/terminal/terminal_helper/launch_services.hpp"

#include "runtime/terminal/resource_limits.hpp"

namespace kelto::terminal_helper {

std::optional<std::string> HelperLaunchServices::command_controls_owner_revision(std::string_view session_id) {
  auto revision = terminal_helper::command_controls_owner_revision(surroundings_(), session_id);
  if (!revision) return std::nullopt;
  return std::move(*revision);
}

void HelperLaunchServices::remember_launch_resources(std::string_view revision,
                                                     const runtime_control::CommandResources& resources) {
  terminal::remember_launch_resources(revision, resources);
}

}  // namespace kelto::terminal_helper
