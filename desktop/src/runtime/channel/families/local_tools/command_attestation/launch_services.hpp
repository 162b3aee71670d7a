#pragma once

// What command attestation uses of the terminal and sandbox code, apart from
// the attestation itself so that the session can hold the service without
// the terminal records.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control {

struct CommandResources;

class TerminalLaunchServices {
 public:
  // Before the terminal code is wired no helper can be qualified, so no
  // binding is current and there is no launch to remember resources for.
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";
  virtual ~TerminalLaunchServices() = default;
  // The owner revision that controls and attestations must carry for this
  // session's owner, or nothing when the terminal helper cannot be
  // qualified.
  virtual std::optional<std::string> command_controls_owner_revision(std::string_view session_id) = 0;
  // Keeps the resource limits for the next shell launched with this key.
  virtual void remember_launch_resources(std::string_view launch_key,
                                         const CommandResources& resources) = 0;
};

}  // namespace kelto::runtime_control

namespace kelto {

template <>
class Unavailable<runtime_control::TerminalLaunchServices> final : public runtime_control::TerminalLaunchServices {
 public:
  std::optional<std::string> command_controls_owner_revision(std::string_view) override { return std::nullopt; }
  void remember_launch_resources(std::string_view, const runtime_control::CommandResources&) override {}
};

}  // namespace kelto
