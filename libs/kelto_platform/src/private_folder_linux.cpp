#include "kelto_platform/private_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::platform {

namespace fs = std::filesystem;
using signal_safe::FolderError;

// ---------------------------------------------------------------- system calls

namespace {

// Closes a descriptor on every path out of the signal-safe functions.
struct Closer {
  int fd = -1;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

bool plain_component(const char* name) noexcept {
  if (name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '/' || *c == '\\') return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int failed(FolderError& error, FolderError kind) noexcept {
  error = kind;
  return -1;
}

// Makes (or finds) the owner-only folder `name` below an open folder.
int child_folder_at(int parent, const char* name, FolderError& error) noexcept {
  if (!plain_component(name)) return failed(error, FolderError::name_invalid);
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return failed(error, FolderError::io_failed);
  Closer child{::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (child.fd < 0) {
    return failed(error, errno == ELOOP || errno == ENOTDIR ? FolderError::invalid : FolderError::io_failed);
  }
  struct stat st {};
  if (::fstat(child.fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return failed(error, FolderError::invalid);
  }
  if (::fchmod(child.fd, 0700) != 0) return failed(error, FolderError::io_failed);
  if (::fstat(child.fd, &st) != 0 || (st.st_mode & 07777) != 0700) return failed(error, FolderError::invalid);
  error = FolderError::none;
  return child.release();
}

// Opens an existing folder to make children in, with `before` its identity
// as the path showed it.
int parent_folder(const char* path, Links links, struct stat& before, FolderError& error) noexcept {
  int looked = links == Links::refuse ? ::lstat(path, &before) : ::stat(path, &before);
  if (looked != 0) return failed(error, errno == ENOENT ? FolderError::not_found : FolderError::io_failed);
  if (!S_ISDIR(before.st_mode)) return failed(error, FolderError::invalid);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  Closer parent{::open(path, flags)};
  if (parent.fd < 0) return failed(error, FolderError::io_failed);
  struct stat opened {};
  if (::fstat(parent.fd, &opened) != 0 || !same_file(before, opened)) return failed(error, FolderError::invalid);
  return parent.release();
}

// Whether the path still names the folder seen as `before`.
bool still_there(const char* path, Links links, const struct stat& before) noexcept {
  struct stat after {};
  int looked = links == Links::refuse ? ::lstat(path, &after) : ::stat(path, &after);
  return looked == 0 && same_file(before, after);
}

// Opens or creates `name` below the folder as a regular file of this user.
int regular_file_at(int folder, const char* name, FolderError& error) noexcept {
  if (!plain_component(name)) return failed(error, FolderError::name_invalid);
  Closer file{::openat(folder, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return failed(error, errno == ELOOP ? FolderError::invalid : FolderError::io_failed);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return failed(error, FolderError::io_failed);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return failed(error, FolderError::invalid);
  if (::fchmod(file.fd, 0600) != 0) return failed(error, FolderError::io_failed);
  error = FolderError::none;
  return file.release();
}

}  // namespace

int signal_safe::open_private_child(const char* parent, const char* name, FolderError& error) noexcept {
  if (!plain_component(name)) return failed(error, FolderError::name_invalid);
  struct stat before {};
  Closer parent_fd{parent_folder(parent, Links::refuse, before, error)};
  if (parent_fd.fd < 0) return -1;
  Closer child{child_folder_at(parent_fd.fd, name, error)};
  if (child.fd < 0) return -1;
  if (!still_there(parent, Links::refuse, before)) return failed(error, FolderError::invalid);
  return child.release();
}

int signal_safe::lock_file_at(int folder, const char* name, FolderError& error) noexcept {
  Closer file{regular_file_at(folder, name, error)};
  if (file.fd < 0) return -1;
  while (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return failed(error, errno == EWOULDBLOCK ? FolderError::busy : FolderError::io_failed);
  }
  return file.release();
}

// ---------------------------------------------------------------- lock file

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void LockFile::release() noexcept {
  if (!fd_) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

// ---------------------------------------------------------------- folders

namespace {

std::unexpected<Reason> failure(FolderError error) {
  switch (error) {
    case FolderError::invalid: return fail(folder_code::kInvalid);
    case FolderError::name_invalid: return fail(folder_code::kNameInvalid);
    case FolderError::not_found: return fail(folder_code::kNotFound);
    case FolderError::busy: return fail(folder_code::kBusy);
    case FolderError::none:
    case FolderError::io_failed: break;
  }
  return fail(folder_code::kIoFailed);
}

// The missing folders of `folder`, deepest first, and the deepest folder
// that exists.
struct Walk {
  std::vector<fs::path> missing;
  fs::path existing;
};

Result<Walk> walk(const fs::path& folder) {
  Walk walk;
  fs::path at = folder;
  // "a/b/" names the folder "a/b".
  while (!at.has_filename() && at.has_relative_path()) at = at.parent_path();
  for (;;) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(folder_code::kIoFailed);
    walk.missing.push_back(at);
    auto parent = at.parent_path();
    if (parent.empty() && !at.is_absolute()) parent = ".";
    if (parent == at || parent.empty()) return fail(folder_code::kNotFound);
    at = parent;
  }
  walk.existing = at;
  return walk;
}

// Makes the missing folders of the walk top-down; answers the deepest one,
// open.
Result<UniqueFd> make_missing(const Walk& walk, Links ancestors) {
  struct stat before {};
  FolderError error = FolderError::none;
  UniqueFd at(parent_folder(walk.existing.c_str(), ancestors, before, error));
  if (!at) return failure(error);
  for (auto it = walk.missing.rbegin(); it != walk.missing.rend(); ++it) {
    auto name = it->filename().string();
    if (!utf8::valid(name)) return fail(folder_code::kNameInvalid);
    UniqueFd child(child_folder_at(at.get(), name.c_str(), error));
    if (!child) return failure(error);
    if (it == walk.missing.rbegin() && !still_there(walk.existing.c_str(), ancestors, before)) {
      return fail(folder_code::kInvalid);
    }
    at = std::move(child);
  }
  return at;
}

bool plain_name(std::string_view name) {
  return name.find('\0') == std::string_view::npos && plain_component(std::string(name).c_str());
}

}  // namespace

Result<PrivateFolder> PrivateFolder::open_child(const fs::path& parent, std::string_view name) {
  if (!plain_name(name)) return fail(folder_code::kNameInvalid);
  FolderError error = FolderError::none;
  UniqueFd fd(signal_safe::open_private_child(parent.c_str(), std::string(name).c_str(), error));
  if (!fd) return failure(error);
  return PrivateFolder(std::move(fd), parent / std::string(name), Links::refuse);
}

Result<PrivateFolder> PrivateFolder::open_or_create(const fs::path& folder, Links ancestors) {
  auto walked = KELTO_TRY(walk(folder));
  if (!walked.missing.empty()) {
    auto fd = KELTO_TRY(make_missing(walked, ancestors));
    return PrivateFolder(std::move(fd), folder, Links::refuse);
  }
  // It exists: a real folder of ours, made private.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(errno == ELOOP || errno == ENOTDIR ? folder_code::kInvalid : folder_code::kIoFailed);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(folder_code::kInvalid);
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(folder_code::kIoFailed);
  return PrivateFolder(std::move(fd), folder, Links::refuse);
}

Status PrivateFolder::create_missing(const fs::path& folder, Links ancestors) {
  auto walked = KELTO_TRY(walk(folder));
  if (walked.missing.empty()) {
    struct stat st {};
    int looked = ancestors == Links::refuse ? ::lstat(folder.c_str(), &st) : ::stat(folder.c_str(), &st);
    if (looked != 0) return fail(folder_code::kIoFailed);
    if (!S_ISDIR(st.st_mode)) return fail(folder_code::kInvalid);
    return ok();
  }
  KELTO_TRY(make_missing(walked, ancestors));
  return ok();
}

Result<PrivateFolder> PrivateFolder::open_existing(const fs::path& folder, Links links) {
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (links == Links::refuse ? O_NOFOLLOW : 0);
  UniqueFd fd(::open(folder.c_str(), flags));
  if (!fd) return fail(folder_code::kIoFailed);
  return PrivateFolder(std::move(fd), folder, links);
}

bool PrivateFolder::still_named() const {
  struct stat opened {};
  return ::fstat(fd_.get(), &opened) == 0 && still_there(path_.c_str(), links_, opened);
}

Result<UniqueFd> PrivateFolder::open_file(std::string_view name) const {
  if (!plain_name(name)) return fail(folder_code::kNameInvalid);
  FolderError error = FolderError::none;
  UniqueFd fd(regular_file_at(fd_.get(), std::string(name).c_str(), error));
  if (!fd) return failure(error);
  return fd;
}

Result<LockFile> PrivateFolder::try_lock(std::string_view name) const {
  if (!plain_name(name)) return fail(folder_code::kNameInvalid);
  FolderError error = FolderError::none;
  UniqueFd fd(signal_safe::lock_file_at(fd_.get(), std::string(name).c_str(), error));
  if (!fd) return failure(error);
  return LockFile(std::move(fd));
}

// ---------------------------------------------------------------- writes

namespace {

std::atomic<crash_step::Hook> g_crash_hook{nullptr};

void reached(crash_step::Step step) noexcept {
  if (auto hook = g_crash_hook.load(std::memory_order_relaxed)) hook(step);
}

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kSuffixDigits = 16;

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_default_temporary(std::string_view entry, std::string_view target) {
  std::string prefix = "." + std::string(target) + std::string(kTemporaryInfix);
  return entry.size() == prefix.size() + kSuffixDigits && entry.starts_with(prefix) &&
         lower_hex(entry.substr(prefix.size()));
}

// A temporary created exclusively and locked; the lock (on `hold`, which
// outlives the write descriptor) tells clear_stale_temporaries that its
// writer is alive until the file is in place.
struct Temporary {
  std::string name;
  UniqueFd fd;
  UniqueFd hold;
};

Result<Temporary> create_temporary(int folder, std::string_view target, std::string_view given) {
  // A sweep that locked a default-named temporary between its creation and
  // its lock removed it: such a name is abandoned for a fresh one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Temporary temporary;
    if (given.empty()) {
      auto suffix = fresh_token(kSuffixDigits / 2);
      if (!suffix) return fail(folder_code::kTemporaryUnavailable);
      temporary.name = "." + std::string(target) + std::string(kTemporaryInfix) + *suffix;
    } else {
      temporary.name = std::string(given);
    }
    if (!plain_name(temporary.name)) return fail(folder_code::kNameInvalid);
    temporary.fd.reset(
        ::openat(folder, temporary.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!temporary.fd) {
      if (errno == EEXIST && given.empty()) continue;
      return fail(folder_code::kTemporaryUnavailable);
    }
    temporary.hold.reset(::fcntl(temporary.fd.get(), F_DUPFD_CLOEXEC, 0));
    while (temporary.hold && ::flock(temporary.hold.get(), LOCK_EX) != 0) {
      if (errno != EINTR) temporary.hold.reset();
    }
    struct stat st {};
    if (!temporary.hold || ::fstat(temporary.fd.get(), &st) != 0) {
      ::unlinkat(folder, temporary.name.c_str(), 0);
      return fail(folder_code::kTemporaryUnavailable);
    }
    if (st.st_nlink == 0) {
      if (!given.empty()) return fail(folder_code::kTemporaryUnavailable);
      continue;
    }
    return temporary;
  }
  return fail(folder_code::kTemporaryUnavailable);
}

}  // namespace

void crash_step::set_hook(Hook hook) noexcept { g_crash_hook.store(hook, std::memory_order_relaxed); }

void PrivateFolder::clear_stale_temporaries(std::string_view name) const {
  UniqueFd listing(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  (void)listing.release();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_default_temporary(entry->d_name, name)) stale.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  bool removed = false;
  for (const auto& temporary : stale) {
    UniqueFd fd(::openat(fd_.get(), temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid()) {
      continue;
    }
    // A writer still at work holds the lock.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat named {};
    if (::fstatat(fd_.get(), temporary.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(opened, named)) {
      removed = ::unlinkat(fd_.get(), temporary.c_str(), 0) == 0 || removed;
    }
  }
  if (removed) (void)::fsync(fd_.get());
}

Status PrivateFolder::write_atomic(std::string_view name, std::string_view bytes, const AtomicWrite& options) const {
  if (!plain_name(name)) return fail(folder_code::kNameInvalid);
  const std::string target(name);
  clear_stale_temporaries(target);
  auto temporary = KELTO_TRY(create_temporary(fd_.get(), target, options.temporary_name));
  bool written = files::write_all(temporary.fd.get(), bytes) && ::fchmod(temporary.fd.get(), options.mode) == 0;
  if (written) reached(crash_step::Step::temporary_written);
  // The close is checked too: some file systems report a failed write only there.
  written = written && ::fsync(temporary.fd.get()) == 0 && ::close(temporary.fd.release()) == 0;
  if (written) reached(crash_step::Step::temporary_synced);
  if (!written || ::renameat(fd_.get(), temporary.name.c_str(), fd_.get(), target.c_str()) != 0) {
    ::unlinkat(fd_.get(), temporary.name.c_str(), 0);
    return fail(folder_code::kIoFailed);
  }
  reached(crash_step::Step::placed);
  if (::fsync(fd_.get()) != 0) return fail(folder_code::kIoFailed);
  reached(crash_step::Step::folder_synced);
  return ok();
}

Status PrivateFolder::publish(std::string_view name, std::string_view bytes, std::string_view temporary_name) const {
  if (!plain_name(name)) return fail(folder_code::kNameInvalid);
  const std::string target(name);
  clear_stale_temporaries(target);
  auto temporary = KELTO_TRY(create_temporary(fd_.get(), target, temporary_name));
  bool written = files::write_all(temporary.fd.get(), bytes);
  if (written) reached(crash_step::Step::temporary_written);
  written = written && ::fsync(temporary.fd.get()) == 0 && ::close(temporary.fd.release()) == 0;
  if (written) reached(crash_step::Step::temporary_synced);
  // The link refuses an existing file: a published file is never replaced.
  int link_error = 0;
  bool linked = written && ::linkat(fd_.get(), temporary.name.c_str(), fd_.get(), target.c_str(), 0) == 0;
  if (written && !linked) link_error = errno;
  if (linked) reached(crash_step::Step::placed);
  ::unlinkat(fd_.get(), temporary.name.c_str(), 0);
  if (!linked) return fail(link_error == EEXIST ? folder_code::kExists : folder_code::kIoFailed);
  (void)::fsync(fd_.get());
  reached(crash_step::Step::folder_synced);
  return ok();
}

Status write_atomic(const fs::path& target, std::string_view bytes, const AtomicWrite& options) {
  auto parent = target.parent_path();
  if (parent.empty()) parent = ".";
  auto folder = KELTO_TRY(PrivateFolder::open_existing(parent, Links::follow));
  return folder.write_atomic(target.filename().string(), bytes, options);
}

// ---------------------------------------------------------------- rotating log

namespace {

// Moves exactly `size` bytes at `offset` with pread or pwrite, going on after
// interruptions and short transfers; false on an error or an early end.
template <class Byte, class Transfer>
bool all_at(Transfer transfer, int fd, Byte* data, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = transfer(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

bool write_all_at(int fd, const char* data, std::size_t size, off_t offset) {
  return all_at(::pwrite, fd, data, size, offset);
}

bool read_all_at(int fd, char* data, std::size_t size, off_t offset) { return all_at(::pread, fd, data, size, offset); }

Result<std::size_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(folder_code::kIoFailed);
  return static_cast<std::size_t>(st.st_size);
}

// A file longer than the cap keeps its last `cap` bytes.
Status bound(int fd, std::size_t cap) {
  auto size = KELTO_TRY(size_of(fd));
  if (size <= cap) return ok();
  std::vector<char> tail(cap);
  if (!read_all_at(fd, tail.data(), tail.size(), static_cast<off_t>(size - cap)) ||
      !write_all_at(fd, tail.data(), tail.size(), 0) || ::ftruncate(fd, static_cast<off_t>(cap)) != 0) {
    return fail(folder_code::kIoFailed);
  }
  return ok();
}

}  // namespace

Status PrivateFolder::append_rotating(std::string_view name, std::string_view bytes, const Rotation& rotation) const {
  const std::string log(name);
  auto lock = KELTO_TRY(try_lock(log + ".lock"));
  auto current = KELTO_TRY(open_file(log));
  auto previous = KELTO_TRY(open_file(log + ".previous"));
  // A folder swapped since it was opened would have received the files
  // elsewhere.
  if (!still_named()) return fail(folder_code::kInvalid);
  KELTO_TRY_STATUS(bound(current.get(), rotation.max_bytes));
  KELTO_TRY_STATUS(bound(previous.get(), rotation.max_bytes));

  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, rotation.chunk_bytes);
    auto size = KELTO_TRY(size_of(current.get()));
    if (size + chunk.size() > rotation.max_bytes) {
      // A rename, not a copy: a writer that dies on the way leaves the log
      // whole under one of the two names, never a ".previous" cut short.
      reached(crash_step::Step::log_rotating);
      if (::renameat(fd_.get(), log.c_str(), fd_.get(), (log + ".previous").c_str()) != 0) {
        return fail(folder_code::kIoFailed);
      }
      reached(crash_step::Step::log_rotated);
      previous = std::move(current);
      current = KELTO_TRY(open_file(log));
      size = KELTO_TRY(size_of(current.get()));
    }
    if (!write_all_at(current.get(), chunk.data(), chunk.size(), static_cast<off_t>(size))) {
      return fail(folder_code::kIoFailed);
    }
    bytes.remove_prefix(chunk.size());
  }
  return ok();  // releasing the lock file ends the exclusion
}

}  // namespace kelto::platform
