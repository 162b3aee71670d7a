#include "kelto_core/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::files {

namespace {

void sync_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

bool write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Status write_atomic(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
  auto directory = target.parent_path();
  if (directory.empty()) directory = ".";
  auto suffix = fresh_token(8);
  if (!suffix) return fail("file_write_failed");
  auto temporary = directory / ("." + target.filename().string() + ".tmp-" + *suffix);

  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("file_write_failed");
  // The close is checked too: some file systems report a failed write only there.
  bool written = write_all(fd.get(), contents) && ::fchmod(fd.get(), mode) == 0 &&
                 ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return fail("file_write_failed");
  }
  sync_directory(directory);
  return ok();
}

Status ensure_private_directory(const std::filesystem::path& directory) {
  std::error_code ec;
  auto status = std::filesystem::status(directory, ec);
  if (std::filesystem::is_directory(status)) return ok();
  if (std::filesystem::exists(status)) return fail("file_directory_unavailable");
  auto parent = directory.parent_path();
  if (!parent.empty() && parent != directory) {
    KELTO_TRY_STATUS(ensure_private_directory(parent));
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("file_directory_unavailable");
  }
  if (!std::filesystem::is_directory(directory, ec)) return fail("file_directory_unavailable");
  return ok();
}

Result<std::string> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(errno == ENOENT ? "file_not_found" : "file_read_failed");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("file_read_failed");
  if (!S_ISREG(st.st_mode)) return fail("file_not_regular");
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return fail("file_too_large");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t filled = 0;
  // The file may grow while it is read: stop one byte past the limit.
  for (;;) {
    if (filled == out.size()) {
      if (out.size() > max_bytes) return fail("file_too_large");
      out.resize(std::min(max_bytes + 1, out.size() * 2 + 4096));
    }
    ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("file_read_failed");
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > max_bytes) return fail("file_too_large");
  out.resize(filled);
  return out;
}

Result<LockFile> LockFile::try_acquire(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail("file_lock_unavailable");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail(errno == EWOULDBLOCK ? "file_lock_busy" : "file_lock_unavailable");
  }
  return LockFile(std::move(fd));
}

Result<LockFile> LockFile::acquire(const std::filesystem::path& path,
                                   std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = try_acquire(path);
    if (lock || lock.error() != "file_lock_busy" || std::chrono::steady_clock::now() >= deadline) {
      return lock;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kelto::files
