#pragma once

// The toolchain a person set up in their own login shell (language
// managers, package prefixes, SDK folders), learned so agent shells, which
// start from a clean environment, can be given the same folders. The login
// shell runs once, interactively, under the terminal helper and the kernel
// sandbox with the "secrets" boundary, and prints its environment between
// two markers carrying a fresh nonce. Only PATH folders that pass the
// folder rules and a small set of toolchain variables survive; anything that
// looks like a secret is wiped and dropped before a snapshot leaves here.
//
// Everything the shell prints is outside input: the person's start-up files
// can print anything, including text that imitates the markers.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"

namespace kelto::toolchain_snapshot {

using ToolchainSnapshot = runtime_control::ToolchainSnapshot;

inline constexpr std::string_view kAvailable = "terminal_toolchain_available";
inline constexpr std::string_view kRequestInvalid = "terminal_toolchain_request_invalid";
inline constexpr std::string_view kAccountUnavailable = "terminal_toolchain_account_unavailable";
inline constexpr std::string_view kShellUnsupported = "terminal_toolchain_shell_unsupported";
inline constexpr std::string_view kBoundaryUnavailable = "terminal_toolchain_boundary_unavailable";
inline constexpr std::string_view kCaptureFailed = "terminal_toolchain_capture_failed";
inline constexpr std::string_view kCaptureTimeout = "terminal_toolchain_capture_timeout";
inline constexpr std::string_view kCaptureTooLarge = "terminal_toolchain_capture_too_large";
inline constexpr std::string_view kCaptureInvalid = "terminal_toolchain_capture_invalid";
inline constexpr std::string_view kOwnerUnavailable = "terminal_toolchain_owner_unavailable";

inline constexpr std::string_view kDefaultNames[] = {"JAVA_HOME", "ANDROID_HOME", "GOPATH",        "CARGO_HOME",
                                                     "NVM_DIR",   "PYENV_ROOT",   "HOMEBREW_PREFIX"};
inline constexpr std::size_t kMaxIncludeNames = 32;
inline constexpr std::size_t kMaxNameBytes = 128;
inline constexpr std::size_t kMaxPathEntries = 64;
inline constexpr std::size_t kMaxFolderBytes = 4'096;
inline constexpr std::size_t kMaxValueBytes = 4'096;
inline constexpr std::size_t kMaxOutputBytes = 1'048'576;
inline constexpr std::size_t kMaxSnapshotBytes = 49'152;
inline constexpr std::size_t kReadChunk = 8'192;
inline constexpr std::chrono::milliseconds kCaptureTimeLimit{9'500};

// The process-wide counter; the first capture of a process gets 1.
extern std::atomic<std::uint64_t> GENERATION;

// Captured names and values, each wiped when dropped.
using CapturedEnvironment = std::map<std::string, SecretString>;

// Whether a variable name looks like a secret's (ASCII case ignored).
[[nodiscard]] bool secret_name(std::string_view name);
// Whether a text looks like a credential: control characters, key material,
// well-known token prefixes, "name=" credential forms, or an address with
// user information.
[[nodiscard]] bool credential_value(std::string_view text);
// The folder text when it is a valid user-environment folder.
[[nodiscard]] std::optional<std::string> wire_folder(std::string_view folder);
// NUL-separated "NAME=value" records as printed by `env -0`; at most 1 MiB.
[[nodiscard]] Result<CapturedEnvironment> parse_environment(std::string_view bytes);
// The include names of a request, before anything runs.
[[nodiscard]] Status validate_include_names(const std::vector<std::string>& names);

// The bytes between the first begin marker and the first end marker after
// it; "terminal_toolchain_capture_invalid" when either is missing.
[[nodiscard]] Result<std::string_view> between_markers(std::string_view output, std::string_view nonce);
// The text the login shell runs.
[[nodiscard]] std::string capture_script(std::string_view nonce);

// The fields of the real user's account that a capture needs.
struct CaptureAccount {
  std::filesystem::path home;   // canonical
  std::filesystem::path shell;  // canonical trusted shell
  std::string name;
};

// One password-database entry as the lookup found it; fields the entry
// lacks stay empty.
struct AccountEntry {
  uid_t uid = 0;
  std::optional<std::string> name;
  std::optional<std::string> home;
  std::optional<std::string> shell;
};

// Everything a capture takes from its surroundings; tests give their own.
struct CaptureServices {
  // The desktop's environment: its data roots (private to the desktop) and
  // where private shell folders are made.
  Environment environment;
  platform::SandboxRunnerSettings runner;
  // The password-database entry of a user id; nothing when there is none or
  // the lookup failed.
  std::function<std::optional<AccountEntry>(uid_t)> account_lookup;
  // The terminal helper's path.
  std::function<Result<std::filesystem::path>()> helper;
  // The runtime's folders commands may read but not change.
  std::vector<std::filesystem::path> readable_roots;
  std::chrono::milliseconds time_limit = kCaptureTimeLimit;
  // How long ending a capture waits for its processes to be gone.
  std::chrono::milliseconds end_wait{300};

  // The process's environment, the password database, the located helper.
  [[nodiscard]] static CaptureServices from_process();
};

// The reentrant password-database lookup with a wiped 64 KiB buffer.
[[nodiscard]] std::optional<AccountEntry> password_database_entry(uid_t uid);

// Builds the snapshot from a captured environment: PATH folders that pass
// the rules (none inside the desktop's private roots), allowed variables
// that do not look like secrets, the next generation; at most 49,152 bytes
// as JSON.
[[nodiscard]] Result<ToolchainSnapshot> snapshot_from(CapturedEnvironment captured,
                                                      const std::vector<std::string>& include_names,
                                                      const std::vector<std::filesystem::path>& private_roots);

[[nodiscard]] Result<ToolchainSnapshot> capture_toolchain(const std::vector<std::string>& include_names,
                                                          const CaptureServices& services);
// "terminal_toolchain_available" or the reason no capture could be made
// here; starts nothing and leaves nothing behind.
[[nodiscard]] std::string toolchain_capability(const CaptureServices& services);

namespace unix {

[[nodiscard]] Result<CaptureAccount> account(const CaptureServices& services);
[[nodiscard]] Result<CapturedEnvironment> capture(const CaptureServices& services);

}  // namespace unix

}  // namespace kelto::toolchain_snapshot
