#pragma once

// Background mode and the login item. Keep-running-on-close is a small
// preferences file mirrored in a process-wide flag; launch-at-login is an
// XDG autostart entry that this application writes, recognises again by its
// form, and reads its state back from: the session starts it at the next
// login. A file it did not write is never changed or removed.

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
  std::optional<std::filesystem::path> config_home;  // the XDG configuration folder
  std::optional<std::filesystem::path> executable;   // the running executable
  [[nodiscard]] static LoginSystem from_process(const Environment& env);
};

struct LoginEntry {
  std::filesystem::path autostart;   // the entry file
  std::filesystem::path executable;  // what it starts
};

// config home / "autostart" / (application id + ".desktop").
[[nodiscard]] std::filesystem::path autostart_path(const std::filesystem::path& config_home);
// The entry this application writes, starting the executable with the
// login-launch argument; "desktop_background_unavailable" for a path that
// cannot stand in an Exec line (not absolute, not UTF-8, a line break).
[[nodiscard]] Result<std::string> autostart_entry(const std::filesystem::path& executable);
// Absent (nothing there), present with its bytes, or
// "desktop_login_entry_not_owned".
[[nodiscard]] Result<std::optional<std::string>> read_login_entry(const std::filesystem::path& path);

// An entry in this application's form: its Exec line starts one absolute
// executable with exactly the login-launch argument.
struct OwnedEntry {
  std::string executable;
  // Hidden=true or X-GNOME-Autostart-enabled=false: the person turned it
  // off in their session settings.
  bool disabled = false;
};
// "desktop_login_entry_not_owned" for anything else, for a repeated key and
// for a Hidden or enabled value that is not "true" or "false".
[[nodiscard]] Result<OwnedEntry> owned_entry(std::string_view text);

[[nodiscard]] Status set_login_item(const LoginEntry& entry, bool enable);
// Enabled or not, read back from the file; an enabled entry for an
// executable that has moved is written anew.
[[nodiscard]] Result<bool> reconcile_login_item(const LoginEntry& entry);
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
