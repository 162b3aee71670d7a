#pragma once

// The first answers every part of the command sandbox needs about the
// machine: the person's home folder, the folder private shell folders live
// under, whether this is a packaged build, where the packaged terminal
// runtime is, and whether a folder has the packaged agent tools' layout.
//
// Everything is computed afresh from an explicit environment value and the
// file system at each call; nothing is cached, created or changed here, and
// the process environment is never read directly.

#include <filesystem>
#include <optional>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"

namespace kelto::environment {

inline constexpr std::string_view kPackagedAppVariable = "KELTO_PACKAGED_APP";
inline constexpr std::string_view kDataRootVariable = "KELTO_DATA_ROOT";
inline constexpr std::string_view kHomeRootVariable = "KELTO_HOME";
inline constexpr std::string_view kPackagedRuntimeRootVariable = "KELTO_PACKAGED_RUNTIME_ROOT";
inline constexpr std::string_view kPackagedDataRootVariable = "KELTO_PACKAGED_DATA_ROOT";
inline constexpr std::string_view kAgentToolsRootVariable = "KELTO_AGENT_TOOLS_ROOT";

// The application version and processor in the installed runtime's folder
// name; the launcher installs the runtime under the same names.
inline constexpr std::string_view kRuntimeVersionFolder = "1.0.5";
inline constexpr std::string_view kRuntimeProcessorFolder = "arm64";

// The person's home folder: HOME set, absolute and an existing folder (links
// followed), in canonical form. Otherwise "terminal_home_unavailable".
[[nodiscard]] Result<std::filesystem::path> host_home_path(const Environment& env);

// The folder every private shell folder is made under (named, not created):
// "tmp/terminal-sessions" under KELTO_DATA_ROOT, else under KELTO_HOME (each
// only when absolute), else "kelto-terminal-sessions" in the user's
// temporary folder (TMPDIR when absolute, else /tmp).
[[nodiscard]] std::filesystem::path managed_terminal_temp_root(const Environment& env);

// True only when KELTO_PACKAGED_APP is exactly "1".
[[nodiscard]] bool is_packaged_app(const Environment& env);

// The packaged terminal runtime: the runtime root value when non-empty (taken
// as given), else in a packaged build the data root value followed by
// runtime/desktop-release/<version>/<processor> when that is non-empty.
[[nodiscard]] std::optional<std::filesystem::path> packaged_terminal_runtime_root(
    std::optional<std::string_view> runtime_root, std::optional<std::string_view> data_root,
    bool packaged);
[[nodiscard]] std::optional<std::filesystem::path> packaged_terminal_runtime_root(const Environment& env);

// The packaged agent tools' "bin" folder as composed, when the root (the
// agent tools value when non-empty, else the runtime root's "agent-tools")
// passes the layout checks; links in place of any checked entry fail them.
// The tools' content (manifest, digests) is checked elsewhere.
[[nodiscard]] std::optional<std::filesystem::path> agent_tools_bin_path_from_values(
    std::optional<std::string_view> agent_tools_root, std::optional<std::string_view> runtime_root,
    std::optional<std::string_view> data_root, bool packaged);
[[nodiscard]] std::optional<std::filesystem::path> agent_tools_bin_path(const Environment& env);

}  // namespace kelto::environment
