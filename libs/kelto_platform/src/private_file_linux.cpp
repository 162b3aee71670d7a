#include "kelto_platform/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::platform::private_file {

namespace fs = std::filesystem;

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool ours_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_uid == ::geteuid(); }

std::unexpected<Reason> link_count_unstable() { return fail(kLinkCountUnstable); }
std::unexpected<Reason> io_failed() { return fail(folder_code::kIoFailed); }

bool plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<struct stat> status_at(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_failed();
  return st;
}

Status revalidate_identity(int folder, std::string_view name, int fd) {
  if (!plain(name)) return invalid_state();
  struct stat named {};
  struct stat opened {};
  if (::fstatat(folder, std::string(name).c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &opened) != 0) {
    return invalid_state();
  }
  if (!ours_regular(named) || !ours_regular(opened)) return invalid_state();
  if (named.st_nlink != 1 || opened.st_nlink != 1) return link_count_unstable();
  if (!same_file(named, opened)) return invalid_state();
  return ok();
}

}  // namespace

bool lowercase_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::unexpected<Reason> invalid_state() { return fail(kInvalidState); }

Status validate_private_directory(const fs::path& path, int anchor) {
  struct stat named {};
  struct stat opened {};
  if (::lstat(path.c_str(), &named) != 0 || ::fstat(anchor, &opened) != 0) return invalid_state();
  if (!S_ISDIR(named.st_mode) || !S_ISDIR(opened.st_mode) || !same_file(named, opened)) return invalid_state();
  if (named.st_uid != ::geteuid() || opened.st_uid != ::geteuid()) return invalid_state();
  if ((opened.st_mode & 07777) != 0700) return invalid_state();
  return ok();
}

Status validate_private(int folder, std::string_view name, int fd) {
  KELTO_TRY_STATUS(revalidate_identity(folder, name, fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & 07777) != 0600) return invalid_state();
  return ok();
}

Result<std::optional<UniqueFd>> open_existing(int folder, std::string_view name) {
  if (!plain(name)) return invalid_state();
  const std::string file(name);
  struct stat st {};
  if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return io_failed();
  }
  if (!ours_regular(st)) return invalid_state();
  if (st.st_nlink != 1) return link_count_unstable();
  UniqueFd fd(::openat(folder, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<UniqueFd>{};
    return errno == ELOOP ? invalid_state() : io_failed();
  }
  KELTO_TRY_STATUS(revalidate_identity(folder, name, fd.get()));
  return std::optional<UniqueFd>(std::move(fd));
}

Result<std::optional<UniqueFd>> open_existing_with_retry(int folder, std::string_view name) {
  for (int attempt = 0;; ++attempt) {
    auto opened = open_existing(folder, name);
    if (opened || opened.error() != kLinkCountUnstable || attempt == kLinkRetries) return opened;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool is_temporary_of(std::string_view name, std::string_view target) {
  // "." + target + ".tmp-" + 32 hex digits
  constexpr std::string_view kMiddle = ".tmp-";
  if (name.size() != 1 + target.size() + kMiddle.size() + 32 || name.front() != '.') return false;
  name.remove_prefix(1);
  if (!name.starts_with(target)) return false;
  name.remove_prefix(target.size());
  if (!name.starts_with(kMiddle)) return false;
  name.remove_prefix(kMiddle.size());
  return lowercase_hex(name);
}

Result<Temporary> create_temporary(int folder, std::string_view target) {
  if (!plain(target)) return invalid_state();
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = fresh_token(16);
    if (!suffix) return invalid_state();
    std::string name = "." + std::string(target) + ".tmp-" + *suffix;
    UniqueFd fd(::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return io_failed();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !ours_regular(st)) return invalid_state();
    if (st.st_nlink != 1) return link_count_unstable();
    if (::fchmod(fd.get(), 0600) != 0) return io_failed();
    auto checked = validate_private(folder, name, fd.get());
    if (!checked) {
      (void)remove_verified_temporary(folder, name, fd.get());
      return std::unexpected(checked.error());
    }
    return Temporary{std::move(name), std::move(fd)};
  }
  return fail(kTemporaryNameUnavailable);
}

Status remove_verified_temporary(int folder, std::string_view name, int fd) {
  if (!plain(name)) return invalid_state();
  const std::string file(name);
  struct stat named {};
  struct stat opened {};
  if (::fstatat(folder, file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    // A reader that found the record stranded with two links removed it.
    if (errno == ENOENT) return ok();
    return io_failed();
  }
  if (::fstat(fd, &opened) != 0) return io_failed();
  if (!ours_regular(named) || !ours_regular(opened) || !same_file(named, opened)) return invalid_state();
  if (::unlinkat(folder, file.c_str(), 0) != 0 && errno != ENOENT) return io_failed();
  return ok();
}

Result<bool> remove_stranded_temporaries(int folder, std::string_view target) {
  if (!plain(target)) return invalid_state();
  auto record = KELTO_TRY(status_at(folder, std::string(target)));
  if (!ours_regular(record)) return invalid_state();
  // A second descriptor: reading the folder moves its offset.
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return io_failed();
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return io_failed();
  (void)listing.release();
  std::vector<std::string> stranded;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (!is_temporary_of(name, target)) continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (ours_regular(st) && (st.st_mode & 07777) == 0600 && same_file(st, record)) stranded.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : stranded) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) return io_failed();
  }
  if (::fsync(folder) != 0) return io_failed();
  return !stranded.empty();
}

Result<std::string> read_bounded(int fd, std::size_t max_bytes) {
  std::string bytes(max_bytes + 1, '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      secure_wipe(bytes);
      return io_failed();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done > max_bytes) {
    secure_wipe(bytes);
    return invalid_state();
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace kelto::platform::private_file
