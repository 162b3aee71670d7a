#include "runtime/channel/families/managed/process_logs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "kelto_platform/private_folder.hpp"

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
  auto anchor = platform::PrivateFolder::open_existing(path.parent_path(), platform::Links::follow);
  if (!anchor) return fail(code::kIoFailed);
  auto appended = anchor->append_rotating(path.filename().string(), bytes,
                                          platform::Rotation{kMaxLogBytes, kChunkBytes});
  if (appended) return ok();
  // A link, a file that is not a regular one of ours or a swapped folder is
  // unsafe storage; a held lock is busy; the rest is I/O.
  const auto& reason = appended.error();
  if (reason == platform::folder_code::kBusy) return fail(code::kBusy);
  if (reason == platform::folder_code::kInvalid || reason == platform::folder_code::kNameInvalid) {
    return fail(code::kStorageUnsafe);
  }
  return fail(code::kIoFailed);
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
