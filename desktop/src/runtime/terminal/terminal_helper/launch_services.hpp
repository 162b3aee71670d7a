#pragma once

// The terminal launch services of a runtime session over the real terminal
// helper: the owner revision that command controls and attestations carry
// for the session's owner.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/channel/families/local_tools/command_attestation/launch_services.hpp"
#include "runtime/terminal/terminal_helper/terminal_helper.hpp"

namespace kelto::terminal_helper {

class HelperLaunchServices final : public runtime_control::TerminalLaunchServices {
 public:
  // The surroundings are read afresh for every revision.
  explicit HelperLaunchServices(std::function<HostSurroundings()> surroundings = HostSurroundings::from_process)
      : surroundings_(std::move(surroundings)) {}

  std::optional<std::string> command_controls_owner_revision(std::string_view session_id) override;
  // Kept process-wide under the user-environment revision, for the next
  // shell launched with that environment.
  void remember_launch_resources(std::string_view revision,
                                 const runtime_control::CommandResources& resources) override;

 private:
  std::function<HostSurroundings()> surroundings_;
};

}  // namespace kelto::terminal_helper
