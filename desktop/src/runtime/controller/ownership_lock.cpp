#include "runtime/controller/ownership_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace kelto::runtime::controller {

namespace {

constexpr std::string_view kUnavailable = "runtime_ownership_lock_unavailable";

// Creates the missing directories of `directory` owner-only, then insists
// that the directory itself is a real directory of ours that no one else can
// write into.
bool prepare_private_directory(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> missing;
  for (auto p = directory; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return false;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  UniqueFd dir(fd);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  if ((st.st_mode & 0077) != 0 && ::fchmod(dir.get(), 0700) != 0) return false;
  return true;
}

}  // namespace

RuntimeOwnershipLock& RuntimeOwnershipLock::operator=(RuntimeOwnershipLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void RuntimeOwnershipLock::release() noexcept {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<RuntimeOwnershipLock> RuntimeOwnershipLock::acquire_at(const std::filesystem::path& path,
                                                              std::string_view busy_reason) {
  if (path.has_parent_path() && !prepare_private_directory(path.parent_path())) {
    return fail(kUnavailable);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(kUnavailable);
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(kUnavailable);
  }
  if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return RuntimeOwnershipLock(std::move(file));
  if (errno == EWOULDBLOCK) return fail(busy_reason);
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
  auto home = desktop_env.get("HOME");
  if (!home) return fail("source_desktop_instance_lock_unavailable");
  return std::filesystem::path(std::string(*home)) / "Library" / "Application Support" /
         "KELTO Dev";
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
