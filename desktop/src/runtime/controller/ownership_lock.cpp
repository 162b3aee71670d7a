#include "runtime/controller/ownership_lock.hpp"
#include "kelto_platform/xdg_folders.hpp"

namespace kelto::runtime::controller {

namespace {

constexpr std::string_view kUnavailable = "runtime_ownership_lock_unavailable";

}  // namespace

Result<RuntimeOwnershipLock> RuntimeOwnershipLock::acquire_at(const std::filesystem::path& path,
                                                              std::string_view busy_reason) {
  // The folder that holds the lock file is private to this user (made so
  // when it is not), so no other user can hold or replace the lock.
  auto folder = path.has_parent_path()
                    ? platform::PrivateFolder::open_or_create(path.parent_path())
                    : platform::PrivateFolder::open_existing(".", platform::Links::follow);
  if (!folder) return fail(kUnavailable);
  auto lock = folder->try_lock(path.filename().string());
  if (lock) return RuntimeOwnershipLock(std::move(*lock));
  if (lock.error() == platform::folder_code::kBusy) return fail(busy_reason);
  return fail(kUnavailable);
}

std::filesystem::path default_runtime_lock_path(const Environment& desktop_env, bool packaged) {
  std::filesystem::path state_dir;
  if (auto dir = desktop_env.get("KELTO_APP_STATE_DIR")) {
    state_dir = std::string(*dir);
  } else {
    std::error_code ec;
    state_dir = std::filesystem::temp_directory_path(ec);
    if (ec) state_dir = "/tmp";
  }
  return state_dir / "runtime-ownership" / (packaged ? "packaged.lock" : "source.lock");
}

Result<std::filesystem::path> source_desktop_app_state_root(const Environment& desktop_env) {
  auto root = platform::xdg::app_dir(desktop_env, platform::xdg::Base::data, "kelto-dev");
  if (!root) return fail("source_desktop_instance_lock_unavailable");
  return *root;
}

Result<RuntimeOwnershipLock> SourceDesktopInstanceLock::acquire(const Environment& desktop_env) {
  auto state_dir = desktop_env.get("KELTO_APP_STATE_DIR");
  auto root = KELTO_TRY(source_desktop_app_state_root(desktop_env));
  std::filesystem::path directory = state_dir ? std::filesystem::path(std::string(*state_dir)) : root;
  return RuntimeOwnershipLock::acquire_at(
      directory / "runtime-ownership" / "source-desktop-instance.lock",
      "source_desktop_instance_already_running");
}

}  // namespace kelto::runtime::controller
