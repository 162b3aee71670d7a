#pragma once

// Removing the connector-widget and browser-host variables from the
// desktop's own environment once a full runtime session has started, so no
// later child inherits them. Threads already run at that point, so the real
// process environment is never changed through setenv/unsetenv: the
// variables leave the desktop's environment value, and their values are
// also overwritten in place in the block the kernel shows as
// /proc/<pid>/environ.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {
class SharedEnvironment;
}

namespace kelto::runtime_control::environment_scrub {

// Names beginning with "KELTO_CONNECTOR_WIDGET_" in any letter case, and
// exactly "KELTO_ELECTRON_HOST_ENDPOINT" or "KELTO_ELECTRON_HOST_TOKEN".
[[nodiscard]] bool removed_after_full_start(std::string_view name) noexcept;

// Removes every such variable from the value; returns the names removed.
std::vector<std::string> scrub_desktop_environment(SharedEnvironment& environment);

// Zeroes the value bytes of every entry of this process's initial
// environment block whose name `matches`; returns how many were
// overwritten. The entries stay as "NAME=" so readers of the block still
// see well-formed text.
std::size_t overwrite_initial_environment_values(
    const std::function<bool(std::string_view name)>& matches);

}  // namespace kelto::runtime_control::environment_scrub
