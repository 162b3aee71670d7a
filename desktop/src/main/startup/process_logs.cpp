#include "main/startup/process_logs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kelto_core/env.hpp"
#include "main/startup/private_token_file.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::process_logs {

namespace {

bool write_all_at(int fd, std::string_view data, off_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

bool read_all_at(int fd, std::string& out, std::size_t size, off_t offset) {
  out.assign(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

std::optional<std::size_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::size_t>(st.st_size);
}

// Keeps only the last kMaxLogBytes of a file that grew past them.
bool cut_to_limit(int fd) {
  auto size = size_of(fd);
  if (!size) return false;
  if (*size <= kMaxLogBytes) return true;
  std::string tail;
  if (!read_all_at(fd, tail, kMaxLogBytes, static_cast<off_t>(*size - kMaxLogBytes))) return false;
  return ::ftruncate(fd, 0) == 0 && write_all_at(fd, tail, 0);
}

UniqueFd open_private_file(int anchor, const std::string& name) {
  UniqueFd fd(::openat(anchor, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ::fchmod(fd.get(), 0600) != 0) {
    return UniqueFd();
  }
  return fd;
}

Status create_missing_ancestors(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path existing = folder;
  for (;;) {
    struct stat st {};
    if (::lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail("startup_log_io_failed");
    missing.push_back(existing);
    auto parent = existing.parent_path();
    if (parent == existing || parent.empty()) return fail("startup_log_not_found");
    existing = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto name = it->filename().string();
    if (!trim_unicode_whitespace(name)) return fail("startup_log_invalid_input");
    auto created = private_token_file::prepare_private_child(it->parent_path(), name);
    if (!created) {
      return fail(created.error() == "private_folder_not_found" ? "startup_log_not_found"
                                                                 : "startup_log_io_failed");
    }
  }
  return ok();
}

}  // namespace

Status append_desktop_startup_log(const std::filesystem::path& given, std::string_view bytes) {
  if (given.empty()) return fail("startup_log_invalid_input");
  std::filesystem::path path = given;
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return fail("startup_log_io_failed");
    path = cwd / path;
  }
  auto folder = path.parent_path();
  auto name = path.filename().string();
  if (name.empty() || folder.empty() || folder == path) return fail("startup_log_invalid_input");

  KELTO_TRY_STATUS(create_missing_ancestors(folder));

  UniqueFd anchor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!anchor) return fail("startup_log_io_failed");
  struct stat anchored {};
  if (::fstat(anchor.get(), &anchored) != 0) return fail("startup_log_io_failed");

  UniqueFd lock(
      ::openat(anchor.get(), (name + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return fail("startup_log_io_failed");
  if (::fchmod(lock.get(), 0600) != 0) return fail("startup_log_io_failed");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(errno == EWOULDBLOCK ? "startup_log_busy" : "startup_log_io_failed");
  }

  UniqueFd log = open_private_file(anchor.get(), name);
  UniqueFd previous = open_private_file(anchor.get(), name + ".previous");
  if (!log || !previous) return fail("startup_log_io_failed");

  // The folder we opened must still be the one at that path.
  struct stat now {};
  if (::lstat(folder.c_str(), &now) != 0 || now.st_dev != anchored.st_dev ||
      now.st_ino != anchored.st_ino) {
    return fail("startup_log_io_failed");
  }

  if (!cut_to_limit(log.get()) || !cut_to_limit(previous.get())) return fail("startup_log_io_failed");

  while (!bytes.empty()) {
    auto chunk = bytes.substr(0, kChunkBytes);
    auto size = size_of(log.get());
    if (!size) return fail("startup_log_io_failed");
    if (*size + chunk.size() > kMaxLogBytes) {
      std::string content;
      if (!read_all_at(log.get(), content, *size, 0) || ::ftruncate(previous.get(), 0) != 0 ||
          !write_all_at(previous.get(), content, 0) || ::ftruncate(log.get(), 0) != 0) {
        return fail("startup_log_io_failed");
      }
      size = 0;
    }
    if (!write_all_at(log.get(), chunk, static_cast<off_t>(*size))) return fail("startup_log_io_failed");
    bytes.remove_prefix(chunk.size());
  }
  return ok();
}

}  // namespace kelto::process_logs
