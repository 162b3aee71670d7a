#pragma once

// One launch of the local runtime: what to execute, with which arguments,
// in which directory, under which session identifier and with which extra
// environment, and the process command built from it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::runtime::controller {

// The owner label every launch hands to the runtime in KELTO_RUNTIME_OWNER.
inline constexpr std::string_view kRuntimeOwnerLabel = "kelto-native-desktop-host";
// The application version handed to the runtime and used in the installed
// runtime's folder name.
inline constexpr std::string_view kAppVersion = "1.0.5";
inline constexpr std::string_view kRuntimeProtocolVersion = "1";

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct RuntimeLaunchSpec {
  std::string program;
  std::vector<std::string> args;
  std::string session_id;
  EnvPairs env;  // names may repeat; applied in order, so a later pair wins
  std::optional<std::filesystem::path> cwd;
  bool packaged = false;

  // "/bin/sh" running the script from its own folder, packaged mode. Fails
  // with "packaged_runtime_launcher_missing" for an empty path.
  [[nodiscard]] static Result<RuntimeLaunchSpec> packaged_script(
      const std::filesystem::path& script, std::string session_id);

  // Replaces every KELTO_HOME and KELTO_DATA_ROOT pair by one of each at the
  // end, both naming `root`.
  void bind_data_root(const std::filesystem::path& root);

  // The process command: the desktop's environment (`desktop_env`) with the
  // fixed launch variables, then this launch's pairs, in an own process
  // group. Cannot fail.
  [[nodiscard]] platform::SpawnOptions command(const Environment& desktop_env) const;

  // Lookups in the launch environment: the first or the last pair of a name.
  [[nodiscard]] std::optional<std::string_view> first(std::string_view name) const;
  [[nodiscard]] std::optional<std::string_view> last(std::string_view name) const;
  // The first pair named any of `names`, in order of appearance.
  [[nodiscard]] std::optional<std::string_view> first_of(
      std::initializer_list<std::string_view> names) const;
};

// A fresh session identifier for the mode, drawn from the entropy source
// ("runtime_control_entropy_unavailable" when it fails) and checked against
// the mode's grammar ("runtime_session_identity_invalid"). The session's
// roots are taken from `desktop_env`; nothing is written under them.
[[nodiscard]] Result<std::string> generated_session_id(const Environment& desktop_env,
                                                       bool packaged);

// A path as text: its bytes read as UTF-8 with every invalid sequence
// replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace kelto::runtime::controller
