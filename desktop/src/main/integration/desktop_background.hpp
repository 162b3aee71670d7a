#pragma once

// Background mode and the login item. Keep-running-on-close is a small
// preferences file mirrored in a process-wide flag; launch-at-login is a
// per-user launch agent property list that this application writes and
// enables with launchctl, and recognises again by its exact form. A file it
// did not write is never changed or removed.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::desktop_background {

inline constexpr std::size_t kMaxFileBytes = 16384;
inline constexpr std::size_t kMaxLaunchctlOutput = 65536;
inline constexpr std::string_view kLoginLaunchArgument = "--kelto-login-launch";

struct StoredPreferences {
  std::uint8_t version = 0;
  bool keep_running_on_close = false;
  static constexpr auto keys =
      json::keys(json::required("version", &StoredPreferences::version),
                 json::required("keepRunningOnClose", &StoredPreferences::keep_running_on_close));
};

// The process-wide keep-running-on-close flag: the last value read from or
// successfully written to the file. Safe from any thread.
[[nodiscard]] bool keep_running_on_close();

[[nodiscard]] std::filesystem::path preferences_path(const std::filesystem::path& root);
// Reads the preference (false for a missing, oversized, malformed or
// other-version file) and stores it in the flag.
bool read_keep_running(const std::filesystem::path& path);
// Writes the preference; on success stores it in the flag. Fails with
// "desktop_background_unavailable" and leaves the flag alone.
[[nodiscard]] Status write_keep_running(const std::filesystem::path& path, bool value);
// Creates missing folders (0700) and writes through a private temporary
// file. Fails with "desktop_background_unavailable".
[[nodiscard]] Status write_private_atomic(const std::filesystem::path& path, std::string_view bytes);

// What the login item needs from the system, gathered once.
struct LoginSystem {
  std::optional<std::string> home;                // HOME, as set
  std::optional<std::filesystem::path> executable;  // the running executable
  std::filesystem::path launchctl = "/bin/launchctl";
  uid_t uid = 0;
  Environment env;  // the environment children get
  [[nodiscard]] static LoginSystem from_process(const Environment& env);
};

struct LoginEntry {
  std::filesystem::path launch_agent;
  std::filesystem::path app_bundle;
};

// The label of the launch agent: the packaged bundle identifier + ".login".
[[nodiscard]] std::string label();

[[nodiscard]] std::filesystem::path launch_agent_path(std::string_view home);
[[nodiscard]] Result<std::string> launch_agent_plist(const std::filesystem::path& app_bundle);
// Absent (nothing there), present with its bytes, or
// "desktop_login_entry_not_owned".
[[nodiscard]] Result<std::optional<std::string>> read_login_entry(const std::filesystem::path& path);
// The bundle path the property list launches, when it is in this
// application's form.
[[nodiscard]] std::optional<std::string> launch_agent_bundle(std::string_view plist);
[[nodiscard]] Result<bool> launch_agent_disabled(std::string_view plist);
// launchctl's standard output, or "desktop_background_unavailable".
[[nodiscard]] Result<std::string> run_launchctl(const LoginSystem& system,
                                                const std::vector<std::string>& args);
[[nodiscard]] Status set_launch_agent(const LoginSystem& system, const std::filesystem::path& launch_agent,
                                      const std::filesystem::path& app_bundle, bool enable);
[[nodiscard]] Result<bool> reconcile_launch_agent(const LoginSystem& system,
                                                  const std::filesystem::path& launch_agent,
                                                  const std::filesystem::path& app_bundle);
// Parses launchctl's print-disabled answer: the label's status (true:
// disabled), absent without a line for it.
[[nodiscard]] Result<std::optional<bool>> parse_print_disabled(std::string_view output,
                                                               std::string_view label);
[[nodiscard]] std::optional<LoginEntry> login_entry(const LoginSystem& system);

struct BackgroundPreferencesSnapshot {
  bool launch_at_login_supported = false;
  bool launch_at_login = false;
  bool keep_running_on_close = false;
  std::optional<std::string> reason_code;
  static constexpr auto keys = json::keys(
      json::required("launchAtLoginSupported", &BackgroundPreferencesSnapshot::launch_at_login_supported),
      json::required("launchAtLogin", &BackgroundPreferencesSnapshot::launch_at_login),
      json::required("keepRunningOnClose", &BackgroundPreferencesSnapshot::keep_running_on_close),
      json::nullable("reasonCode", &BackgroundPreferencesSnapshot::reason_code));
};

[[nodiscard]] BackgroundPreferencesSnapshot snapshot(const LoginSystem& system, bool login_allowed);

}  // namespace kelto::desktop_background
