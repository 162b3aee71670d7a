#pragma once

// Advisory file locks that keep two desktop processes from owning the same
// runtime session (per mode and state directory) or running two development
// desktops at once. A lock is held by an open locked descriptor, so a crashed
// holder never leaves a stale lock; the lock files carry no content and are
// never deleted.

#include <filesystem>
#include <string_view>
#include <utility>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::runtime::controller {

class RuntimeOwnershipLock {
 public:
  // Takes the lock at `path` without waiting. Another holder gives
  // `busy_reason`; anything else that goes wrong gives
  // "runtime_ownership_lock_unavailable". The directory that holds the lock
  // file is private to this user (0700, owned by us), so no other user can
  // hold or replace the lock.
  [[nodiscard]] static Result<RuntimeOwnershipLock> acquire_at(const std::filesystem::path& path,
                                                               std::string_view busy_reason);

  // Unlocks (a failure is ignored), then closes.
  void release() noexcept { lock_.release(); }

 private:
  explicit RuntimeOwnershipLock(platform::LockFile lock) : lock_(std::move(lock)) {}
  platform::LockFile lock_;
};

// state directory / "runtime-ownership" / ("packaged" | "source") + ".lock";
// the state directory is KELTO_APP_STATE_DIR, else the temporary directory.
[[nodiscard]] std::filesystem::path default_runtime_lock_path(const Environment& desktop_env,
                                                              bool packaged);

// The development desktop's folder in the XDG data directory, "kelto-dev"
// beside the packaged one; fails with "source_desktop_instance_lock_unavailable"
// when there is no data directory (no HOME and no absolute XDG_DATA_HOME).
[[nodiscard]] Result<std::filesystem::path> source_desktop_app_state_root(
    const Environment& desktop_env);

struct SourceDesktopInstanceLock {
  // The one-development-desktop-per-user lock; busy gives
  // "source_desktop_instance_already_running".
  [[nodiscard]] static Result<RuntimeOwnershipLock> acquire(const Environment& desktop_env);
};

}  // namespace kelto::runtime::controller
