#include "runtime/terminal/terminal_helper/launch_services.hpp"

namespace kelto::terminal_helper {

std::optional<std::string> HelperLaunchServices::command_controls_owner_revision(std::string_view session_id) {
  auto revision = terminal_helper::command_controls_owner_revision(surroundings_(), session_id);
  if (!revision) return std::nullopt;
  return std::move(*revision);
}

}  // namespace kelto::terminal_helper
