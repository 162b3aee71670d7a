#include "runtime/terminal/system_proxy/worker.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/session_membership.hpp"

namespace kelto::system_proxy {

namespace {

using Clock = std::chrono::steady_clock;
using std::unexpected;

// The only variables a worker inherits: what the settings library needs to
// find the desktop's settings.
constexpr std::string_view kInherited[] = {"HOME",           "USERPROFILE", "SystemRoot",
                                           "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                                           "DESKTOP_SESSION", "XDG_CURRENT_DESKTOP"};

// Starts a named thread; nothing when the system refuses one.
template <class F>
std::optional<std::thread> start_thread(const char* name, F&& body) {
  try {
    std::thread thread(std::forward<F>(body));
    ::pthread_setname_np(thread.native_handle(), name);
    return thread;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The file behind a path, as far as a swap of the executable would show.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  friend bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

// Whether the running worker is the file that was checked before it started.
bool runs_file(pid_t pid, const FileIdentity& file) {
  struct stat st{};
  auto exe = "/proc/" + std::to_string(pid) + "/exe";
  return ::stat(exe.c_str(), &st) == 0 && st.st_dev == file.device && st.st_ino == file.inode;
}

// The reply channel of one run: capacity one, filled once by the reader.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable filled;
  bool ready = false;
  bool no_reply = false;
  std::string bytes;
  ~ReplySlot() { secure_wipe(bytes); }
};

// What the request writer hands back: the still-open input, or nothing
// after a failed write.
struct WriterResult {
  UniqueFd input;
  bool failed = false;
};

bool write_request(int fd, std::string& buffer) {
  bool written = files::write_all(fd, buffer);
  secure_wipe(buffer);
  return written;
}

// Reads to end of file, or until one byte more than a reply may have.
void read_reply(UniqueFd output, const std::shared_ptr<ReplySlot>& slot) {
  std::string bytes;
  bool failed = false;
  char buffer[4096];
  while (bytes.size() <= worker::kMaxReply) {
    ssize_t n = ::read(output.get(), buffer, std::min(sizeof buffer, worker::kMaxReply + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  secure_wipe(buffer, sizeof buffer);
  output.reset();
  std::lock_guard lock(slot->mutex);
  slot->ready = true;
  slot->no_reply = failed || bytes.size() > worker::kMaxReply;
  if (!slot->no_reply) slot->bytes = std::move(bytes);
  secure_wipe(bytes);
  slot->filled.notify_all();
}

Environment worker_environment() {
  Environment own = Environment::from_process();
  Environment env;
  for (auto name : kInherited) {
    if (auto value = own.get(name)) env.set(name, *value);
  }
  return env;
}

[[noreturn]] void end_own_group() {
  ::kill(-::getpid(), SIGKILL);
  ::_exit(2);
}

}  // namespace

namespace worker {

Resolution decode_reply(std::string_view bytes) {
  auto reply = json::read_text<Reply>(bytes);
  if (!reply || reply->version != 1) return unexpected(code::kUnavailable);
  struct Wipe {
    Reply& r;
    ~Wipe() {
      if (r.proxy_url) secure_wipe(*r.proxy_url);
    }
  } wipe{*reply};
  if (reply->reason_code == code::kResolved) {
    if (!reply->proxy_url) return std::optional<std::string>();
    auto checked = proxy_url(*reply->proxy_url);
    if (!checked) return unexpected(checked.error());
    return std::optional<std::string>(std::move(*checked));
  }
  if (reply->proxy_url) return unexpected(code::kUnavailable);
  for (auto passed : {code::kConfigInvalid, code::kProtocolUnsupported, code::kCredentialsForbidden}) {
    if (reply->reason_code == passed) return unexpected(passed);
  }
  return unexpected(code::kUnavailable);
}

struct Owner::Worker {
  pid_t pid = 0;
  std::optional<platform::SessionMembership> membership;
  std::optional<std::thread> writer;
  std::shared_ptr<WriterResult> written = std::make_shared<WriterResult>();
  std::optional<std::thread> reader;
};

Owner::Owner() = default;

Owner::~Owner() {
  // An owner that goes away with a worker on record tries once more; threads
  // it could not join are left to end with their pipes.
  if (worker_ && !cleanup()) {
    if (worker_->writer) worker_->writer->detach();
    if (worker_->reader) worker_->reader->detach();
  }
}

bool Owner::holds_worker() const noexcept { return worker_ != nullptr; }

std::optional<pid_t> Owner::worker_pid() const noexcept {
  if (!worker_) return std::nullopt;
  return worker_->pid;
}

Status Owner::cleanup() {
  if (!worker_) return ok();
  Worker& w = *worker_;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(w.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(code::kUnavailable);
  }
  if (w.membership) {
    if (!w.membership->verify()) return fail(code::kUnavailable);
    if (!w.membership->signal_members(SIGKILL)) return fail(code::kUnavailable);
  }
  if (::kill(-w.pid, SIGKILL) != 0) {
    bool accepted = errno == ESRCH;
    if (!accepted && errno == EPERM && w.membership) {
      auto members = w.membership->live_members();
      accepted = members && members->empty();
    }
    if (!accepted) return fail(code::kUnavailable);
  }
  if (w.membership) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      auto members = w.membership->live_members();
      if (!members) return fail(code::kUnavailable);
      if (members->empty()) break;
      if (Clock::now() >= deadline) return fail(code::kUnavailable);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  int status = 0;
  pid_t reaped = -1;
  do {
    reaped = ::waitpid(w.pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped != w.pid) return fail(code::kUnavailable);
  if (w.writer) w.writer->join();
  w.written->input.reset();
  if (w.reader) w.reader->join();
  worker_.reset();
  return ok();
}

Resolution Owner::run(const std::filesystem::path& executable, std::string_view url, const std::atomic<bool>& cancel,
                      Clock::time_point deadline) {
  if (!cleanup()) return unexpected(code::kUnavailable);
  auto before = identity_of(executable);
  if (!before) return unexpected(code::kUnavailable);

  platform::SpawnOptions options;
  options.program = executable;
  options.args = {std::string(kResolveSwitch)};
  options.environment = worker_environment();
  options.new_session = true;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(options);
  if (!child) return unexpected(code::kUnavailable);
  worker_ = std::make_unique<Worker>();
  worker_->pid = child->pid;

  auto exchanged = [&]() -> Resolution {
    auto anchor = platform::SessionMembership::anchor(child->pid);
    if (!anchor) return unexpected(code::kUnavailable);
    worker_->membership = *anchor;
    if (!runs_file(child->pid, *before)) return unexpected(code::kUnavailable);
    if (!child->stdin_pipe || !child->stdout_pipe) return unexpected(code::kUnavailable);

    std::string request = json::write(Request{.version = 1, .url = std::string(url)}) + "\n";
    auto written = worker_->written;
    written->input = std::move(child->stdin_pipe);
    worker_->writer = start_thread("proxy-request", [written, buffer = std::move(request)]() mutable {
      if (!write_request(written->input.get(), buffer)) {
        written->input.reset();
        written->failed = true;
      }
    });
    secure_wipe(request);
    if (!worker_->writer) return unexpected(code::kUnavailable);

    auto slot = std::make_shared<ReplySlot>();
    worker_->reader = start_thread("proxy-result", [slot, output = std::move(child->stdout_pipe)]() mutable {
      read_reply(std::move(output), slot);
    });
    if (!worker_->reader) return unexpected(code::kUnavailable);

    std::unique_lock lock(slot->mutex);
    while (!cancel.load(std::memory_order_acquire) && Clock::now() < deadline) {
      if (!slot->filled.wait_for(lock, std::chrono::milliseconds(10), [&] { return slot->ready; })) continue;
      if (slot->no_reply) return unexpected(code::kUnavailable);
      auto decoded = decode_reply(slot->bytes);
      secure_wipe(slot->bytes);
      return decoded;
    }
    return unexpected(code::kUnavailable);
  }();

  if (!cleanup()) return unexpected(code::kUnavailable);
  auto after = identity_of(executable);
  if (!after || !(*after == *before)) return unexpected(code::kUnavailable);
  return exchanged;
}

Resolution resolve(const std::filesystem::path& executable, std::string_view url, const std::atomic<bool>& cancel) {
  // Created on first use and never destroyed: a worker still on record at
  // exit is the next process's nothing, not a destructor's work.
  static auto* const owner = new Owner();
  static auto* const mutex = new std::mutex();
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  for (;;) {
    if (cancel.load(std::memory_order_acquire) || Clock::now() >= deadline) return unexpected(code::kUnavailable);
    std::unique_lock lock(*mutex, std::try_to_lock);
    if (lock.owns_lock()) return owner->run(executable, url, cancel, deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int entry(platform::SystemProxySource& source) {
  const pid_t self = ::getpid();
  if (::getsid(0) != self || ::getpgrp() != self) return 2;
  auto deadline = start_thread("proxy-deadline", [] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    end_own_group();
  });
  if (!deadline) return 2;
  deadline->detach();

  std::string line;
  struct WipeLine {
    std::string& text;
    ~WipeLine() { secure_wipe(text); }
  } wipe_line{line};
  for (;;) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 2;
    if (c == '\n') break;
    if (line.size() == kMaxRequestLine) return 2;
    line.push_back(c);
  }
  auto request = json::read_text<Request>(line);
  if (!request || request->version != 1) return 2;
  auto target = destination(request->url);
  secure_wipe(request->url);
  if (!target) return 2;

  // Anything more on standard input, or its end, means the owner is done
  // with this worker.
  auto watch = start_thread("proxy-owner", [] {
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) < 0 && errno == EINTR) {
    }
    end_own_group();
  });
  if (!watch) return 2;
  watch->detach();

  Reply reply;
  if (auto proxies = source.proxies_for(target->text); !proxies) {
    reply.reason_code = std::string(code::kUnavailable);
  } else if (auto first = first_entry(*proxies); !first) {
    reply.reason_code = std::string(first.error());
  } else {
    reply.reason_code = std::string(code::kResolved);
    reply.proxy_url = std::move(*first);
  }
  std::string encoded = json::write(reply);
  if (reply.proxy_url) secure_wipe(*reply.proxy_url);
  bool sent = encoded.size() <= kMaxReply && files::write_all(STDOUT_FILENO, encoded);
  secure_wipe(encoded);
  if (!sent) return 2;
  ::close(STDOUT_FILENO);
  return 0;
}

}  // namespace worker

namespace standalone {

int entry() {
  constexpr std::size_t kMaxRead = 16385;
  std::string bytes;
  char buffer[8192];
  bool failed = false;
  while (bytes.size() < kMaxRead && bytes.find('\n') == std::string::npos) {
    ssize_t n = ::read(STDIN_FILENO, buffer, std::min(sizeof buffer, kMaxRead - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  secure_wipe(buffer, sizeof buffer);
  auto end = bytes.find('\n');
  if (!failed && bytes.size() <= kMaxRead - 1 && end != std::string::npos && end > 0) {
    auto hello = json::read_text<Hello>(std::string_view(bytes).substr(0, end));
    if (hello) secure_wipe(hello->nonce);
  }
  secure_wipe(bytes);
  return 2;
}

}  // namespace standalone

std::pair<bool, int> worker_entry_if_requested(std::span<const std::string> args,
                                               platform::SystemProxySource& source) {
  if (args.empty()) return {false, 0};
  if (args[0] == kStandaloneSwitch) return {true, standalone::entry()};
  if (args[0] == kResolveSwitch) return {true, worker::entry(source)};
  return {false, 0};
}

Resolution resolve_with(const std::filesystem::path& worker_executable, std::string_view url,
                        const std::atomic<bool>& cancel) {
  auto target = destination(url);
  if (!target) return unexpected(target.error());
  return worker::resolve(worker_executable, target->text, cancel);
}

Resolution resolve(std::string_view url, const std::atomic<bool>& cancel) {
  std::error_code error;
  auto running = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    if (auto target = destination(url); !target) return unexpected(target.error());
    return unexpected(code::kUnavailable);
  }
  return resolve_with(running, url, cancel);
}

}  // namespace kelto::system_proxy
