#include "runtime/channel/families/managed/process_logs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace kelto::runtime_control::managed::process_logs {

namespace {

namespace fs = std::filesystem;

// Linux keeps 15 bytes of a thread name; the logical name is
// "kelto-process-log".
constexpr const char* kThreadName = "kelto-proc-log";
constexpr int kIdlePollMs = 10;

bool plain_file_name(const fs::path& path) {
  if (!path.has_filename()) return false;
  auto name = path.filename();
  return name != "." && name != "..";
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Opens one of the three files below the anchored directory: never through a
// link, always a regular file of this user, always 0600.
Result<UniqueFd> open_private(int directory, const std::string& name) {
  int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(errno == ELOOP ? code::kStorageUnsafe : code::kIoFailed);
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return fail(code::kIoFailed);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return fail(code::kStorageUnsafe);
  if (::fchmod(file.get(), 0600) != 0) return fail(code::kIoFailed);
  return file;
}

Result<off_t> size_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(code::kIoFailed);
  return st.st_size;
}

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

bool read_all_at(int fd, char* data, std::size_t size, off_t offset) {
  return all_at(::pread, fd, data, size, offset);
}

// A file longer than 2 MiB keeps its last 2 MiB.
Status bound(int fd) {
  off_t size = KELTO_TRY(size_of(fd));
  if (static_cast<std::size_t>(size) <= kMaxLogBytes) return ok();
  std::vector<char> tail(kMaxLogBytes);
  if (!read_all_at(fd, tail.data(), tail.size(), size - static_cast<off_t>(kMaxLogBytes)) ||
      !write_all_at(fd, tail.data(), tail.size(), 0) ||
      ::ftruncate(fd, static_cast<off_t>(kMaxLogBytes)) != 0) {
    return fail(code::kIoFailed);
  }
  return ok();
}

// F.previous becomes an exact copy of F, and F starts empty.
Status rotate(int current, int previous) {
  off_t size = KELTO_TRY(size_of(current));
  if (::ftruncate(previous, 0) != 0) return fail(code::kIoFailed);
  std::vector<char> buffer(kChunkBytes);
  for (off_t at = 0; at < size;) {
    auto n = static_cast<std::size_t>(std::min<off_t>(size - at, static_cast<off_t>(buffer.size())));
    if (!read_all_at(current, buffer.data(), n, at) || !write_all_at(previous, buffer.data(), n, at)) {
      return fail(code::kIoFailed);
    }
    at += static_cast<off_t>(n);
  }
  if (::ftruncate(current, 0) != 0) return fail(code::kIoFailed);
  return ok();
}

bool same_directory(int fd, const fs::path& path) {
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void drain_watching(std::shared_ptr<void> keep_alive, std::atomic<bool>* stop, std::atomic<bool>* ready,
                    std::atomic<bool>* finished, fs::path log_path, std::optional<std::string> marker,
                    UniqueFd read_end) {
  (void)keep_alive;
  std::optional<LineWatch> watch;
  if (marker) watch.emplace(std::move(*marker));
  std::vector<char> buffer(kChunkBytes);
  std::size_t after_stop = 0;
  for (;;) {
    const bool stopping = stop->load(std::memory_order_acquire);
    ssize_t n = ::read(read_end.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      if (stopping) break;
      pollfd pfd{read_end.get(), POLLIN, 0};
      ::poll(&pfd, 1, kIdlePollMs);
      continue;
    }
    if (n == 0) break;  // the child closed its output
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if (watch && watch->scan(chunk)) ready->store(true, std::memory_order_release);
    // A busy lock or a failed write costs this chunk only.
    (void)append(log_path, chunk);
    if (stopping) {
      after_stop += chunk.size();
      if (after_stop >= kDrainAfterStop) break;
    }
  }
  if (watch) ready->store(false, std::memory_order_release);
  finished->store(true, std::memory_order_release);
}

}  // namespace

bool confined_to(const fs::path& path, const fs::path& root) {
  if (!path.is_absolute() || !plain_file_name(path) || !path.has_parent_path()) return false;
  std::error_code ec;
  auto parent = fs::canonical(path.parent_path(), ec);
  if (ec) return false;
  auto base = fs::canonical(root, ec);
  if (ec) return false;
  return within(parent, base);
}

Status append(const fs::path& path, std::string_view bytes) {
  if (!plain_file_name(path) || !path.has_parent_path() || path.parent_path().empty()) {
    return fail(code::kStorageUnsafe);
  }
  const fs::path parent = path.parent_path();
  const std::string name = path.filename().string();
  int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return fail(code::kIoFailed);
  UniqueFd anchor(dir);

  auto lock = KELTO_TRY(open_private(anchor.get(), name + ".lock"));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return fail(errno == EWOULDBLOCK ? code::kBusy : code::kIoFailed);
  }
  auto current = KELTO_TRY(open_private(anchor.get(), name));
  auto previous = KELTO_TRY(open_private(anchor.get(), name + ".previous"));
  // The directory must still be the one the path names: a swapped parent
  // would have received the files elsewhere.
  if (!same_directory(anchor.get(), parent)) return fail(code::kStorageUnsafe);
  KELTO_TRY_STATUS(bound(current.get()));
  KELTO_TRY_STATUS(bound(previous.get()));

  while (!bytes.empty()) {
    std::string_view chunk = bytes.substr(0, kChunkBytes);
    off_t size = KELTO_TRY(size_of(current.get()));
    if (static_cast<std::size_t>(size) + chunk.size() > kMaxLogBytes) {
      KELTO_TRY_STATUS(rotate(current.get(), previous.get()));
      size = 0;
    }
    if (!write_all_at(current.get(), chunk.data(), chunk.size(), size)) return fail(code::kIoFailed);
    bytes.remove_prefix(chunk.size());
  }
  return ok();  // closing the lock file releases the lock
}

bool LineWatch::scan(std::string_view chunk) {
  bool matched = false;
  for (char c : chunk) {
    if (c == '\n') {
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.ends_with(marker_)) matched = true;
      line_.clear();
    } else if (line_.size() < kMaxWatchedLine) {
      line_.push_back(c);
    }
  }
  return matched;
}

Result<ProcessLogDrain> ProcessLogDrain::start_watching(const fs::path& log_path, std::optional<std::string> marker,
                                                        const std::optional<fs::path>& confine_to) {
  if (confine_to && !confined_to(log_path, *confine_to)) return fail(code::kStorageUnsafe);
  if (auto created = append(log_path, {}); !created && created.error() != code::kBusy) {
    return std::unexpected(created.error());
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(code::kIoFailed);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  int flags = ::fcntl(read_end.get(), F_GETFL);
  if (flags < 0 || ::fcntl(read_end.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(code::kIoFailed);

  auto shared = std::make_shared<Shared>();
  std::thread thread;
  try {
    thread = std::thread(drain_watching, std::shared_ptr<void>(shared), &shared->stop, &shared->ready,
                         &shared->finished, log_path, std::move(marker), std::move(read_end));
  } catch (const std::system_error&) {
    return fail(code::kIoFailed);
  }
  ::pthread_setname_np(thread.native_handle(), kThreadName);
  return ProcessLogDrain(std::move(shared), std::move(thread), std::move(write_end));
}

ProcessLogDrain& ProcessLogDrain::operator=(ProcessLogDrain&& other) noexcept {
  if (this != &other) {
    stop();
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
    write_end_ = std::move(other.write_end_);
  }
  return *this;
}

ProcessLogDrain::~ProcessLogDrain() { stop(); }

bool ProcessLogDrain::ready() const noexcept {
  return shared_ && shared_->ready.load(std::memory_order_acquire);
}

bool ProcessLogDrain::finished() const noexcept {
  return !shared_ || shared_->finished.load(std::memory_order_acquire);
}

void ProcessLogDrain::stop() noexcept {
  write_end_.reset();
  if (shared_) shared_->stop.store(true, std::memory_order_release);
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

}  // namespace kelto::runtime_control::managed::process_logs
