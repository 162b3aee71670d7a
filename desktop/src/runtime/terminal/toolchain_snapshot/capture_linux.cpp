// Running the person's login shell for a capture: the account, the
// sandboxed command line under the terminal helper, the watched run and the
// ending that leaves no process of it behind.

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>
#include <utility>

#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/process_control.hpp"
#include "runtime/terminal/process_control/process_control.hpp"
#include "runtime/terminal/roots/roots.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"
#include "runtime/terminal/shell/shell.hpp"
#include "runtime/terminal/terminal_helper/terminal_helper.hpp"
#include "runtime/terminal/toolchain_snapshot/toolchain_snapshot.hpp"

namespace kelto::toolchain_snapshot {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kLookupBufferBytes = 64 * 1024;
constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";
constexpr auto kPoll = std::chrono::milliseconds(5);

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// The folder private folders are made in may sit in a shared temporary
// folder: another user could have made it first, or put a link there, and
// then move our folder away from under the capture.
bool parent_is_ours(const fs::path& parent) {
  struct stat st {};
  return ::lstat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The capture's own folder (0700), removed with everything in it when the
// capture is over, whatever way it ends.
class PrivateFolder {
 public:
  static Result<PrivateFolder> create(const Environment& env) {
    const fs::path parent = environment::managed_terminal_temp_root(env);
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec || !parent_is_ours(parent)) return fail(kBoundaryUnavailable);
    auto name = fresh_token(16);
    if (!name) return fail(kBoundaryUnavailable);
    fs::path path = parent / ("toolchain-" + *name);
    if (::mkdir(path.c_str(), 0700) != 0) return fail(kBoundaryUnavailable);
    return PrivateFolder(std::move(path));
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The described process: what to spawn, the folder it owns, and the
// sandbox's descriptors, which must stay open until the spawn.
struct Prepared {
  platform::SpawnOptions spawn;
  PrivateFolder folder;
  platform::SandboxLaunch sandbox;
};

// The minimal environment of an agent shell with no project and no
// person's settings: the system PATH and the capture's private folder as
// temporary folder.
Environment capture_environment(const fs::path& private_folder, const CaptureAccount& account) {
  Environment env;
  env.set("PATH", kSystemPath);
  env.set("TMPDIR", private_folder.native());
  env.set("LANG", "C.UTF-8");
  env.set("TERM", "dumb");
  env.set("HOME", account.home.native());
  env.set("SHELL", account.shell.native());
  env.set("USER", account.name);
  env.set("LOGNAME", account.name);
  return env;
}

Result<Prepared> prepare(std::string_view program, const CaptureServices& services) {
  const auto account = KELTO_TRY(unix::account(services));
  auto folder = KELTO_TRY(PrivateFolder::create(services.environment));
  auto places = command_boundary::ProtectedLocations::current(account.home, services.environment);
  places.readable_roots = services.readable_roots;
  const auto private_root = canonical_of(folder.path());
  if (!private_root) return fail(kBoundaryUnavailable);
  if (!services.helper) return fail(kBoundaryUnavailable);
  auto helper = services.helper();
  if (!helper) return fail(kBoundaryUnavailable);

  auto profile = boundary_profile::macos_boundary_profile_with_reach(
      {.boundary = boundary_profile::AgentBoundary::secrets,
       .workspace = std::nullopt,
       .private_directory = *private_root,
       .places = std::move(places),
       .reach = {},
       .home = account.home});
  if (!boundary_profile::within_profile_limit(profile.text)) return fail(kBoundaryUnavailable);
  profile.plan.working_directory = account.home;
  profile.plan.environment = capture_environment(*private_root, account);
  const platform::SandboxRunner runner(services.runner);
  if (!runner.availability()) return fail(kBoundaryUnavailable);
  auto launch = runner.prepare(profile.plan);
  if (!launch) return fail(kCaptureFailed);

  platform::SpawnOptions spawn;
  spawn.program = *helper;
  spawn.args = launch->prefix;
  for (std::string_view part : {std::string_view(account.shell.native()), std::string_view("-l"),
                                std::string_view("-i"), std::string_view("-c"), program}) {
    spawn.args.emplace_back(part);
  }
  spawn.environment = launch->environment;
  spawn.working_directory = account.home;
  spawn.new_session = true;
  spawn.stdin_mode = platform::Stdio::null;
  spawn.stdout_mode = platform::Stdio::pipe;
  spawn.stderr_mode = platform::Stdio::pipe;
  spawn.inherited_fds = launch->inherited_fds();
  return Prepared{std::move(spawn), std::move(folder), std::move(*launch)};
}

// Whether the child still runs, asked without reaping it.
Result<bool> running_without_reaping(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(kOwnerUnavailable);
  }
  if (info.si_pid == 0) return true;
  return info.si_code != CLD_EXITED && info.si_code != CLD_KILLED && info.si_code != CLD_DUMPED;
}

// Reads what is there now; true when the stream has ended. The other
// stream's bytes count against the same limit.
Result<bool> read_ready(int fd, std::string& buffer, std::size_t other_bytes) {
  std::array<char, kReadChunk> chunk{};
  struct Wipe {
    std::array<char, kReadChunk>& bytes;
    ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe{chunk};
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      return fail(kCaptureFailed);
    }
    if (got == 0) return true;
    if (other_bytes + buffer.size() + static_cast<std::size_t>(got) > kMaxOutputBytes) {
      return fail(kCaptureTooLarge);
    }
    buffer.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// The running capture. Dropping it before a successful wait kills what it
// started and waits for the child.
class OwnedCapture {
 public:
  OwnedCapture(pid_t pid, process_control::SessionMembership membership, std::chrono::milliseconds end_wait)
      : membership_(std::move(membership)), pid_(pid), end_wait_(end_wait) {}
  OwnedCapture(const OwnedCapture&) = delete;
  OwnedCapture& operator=(const OwnedCapture&) = delete;
  ~OwnedCapture() {
    if (reaped_) return;
    (void)terminate();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  // True when every process of the capture is confirmed gone.
  [[nodiscard]] bool terminate() {
    if (reaped_) return true;
    bool ok = !membership_ || membership_->signal_children(true).has_value();
    const pid_t group = ::getpgid(pid_);
    if (group < 2 || group != pid_ || pid_ == ::getpgrp()) {
      siginfo_t info{};
      const bool ended = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == pid_ &&
                         (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
      ok = ok && ended && membership_ && process_control::verify_process_anchor(membership_->leader()).has_value();
    } else if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) {
      ok = false;
    }
    (void)::kill(pid_, SIGKILL);
    if (!membership_) return ok;
    const auto until = Clock::now() + end_wait_;
    for (;;) {
      auto members = membership_->live_members();
      if (!members) return false;
      if (members->empty()) return ok;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(kPoll);
    }
  }

  // The child's exit status; the capture counts as reaped afterwards.
  [[nodiscard]] Result<int> wait() {
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return fail(kCaptureFailed);
    reaped_ = true;
    return status;
  }

 private:
  std::optional<process_control::SessionMembership> membership_;
  pid_t pid_;
  std::chrono::milliseconds end_wait_;
  bool reaped_ = false;
};

Result<process_control::SessionMembership> own(pid_t pid) {
  if (pid < 2 || pid == ::getpid()) return fail(kOwnerUnavailable);
  auto stat = platform::read_process_stat(pid);
  if (!stat || stat->pid != pid || stat->zombie() || ::getsid(pid) != pid) return fail(kOwnerUnavailable);
  auto membership = process_control::SessionMembership::capture(pid);
  if (!membership) return fail(kOwnerUnavailable);
  return std::move(*membership);
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Both output buffers, wiped on every way out.
struct Buffers {
  std::string out;
  std::string err;
  ~Buffers() {
    secure_wipe(out);
    secure_wipe(err);
  }
};

}  // namespace

std::optional<AccountEntry> password_database_entry(uid_t uid) {
  std::vector<char> buffer(kLookupBufferBytes, '\0');
  struct Wipe {
    std::vector<char>& bytes;
    ~Wipe() { secure_wipe(bytes.data(), bytes.size()); }
  } wipe{buffer};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return std::nullopt;
  AccountEntry out;
  out.uid = entry.pw_uid;
  if (entry.pw_name) out.name = entry.pw_name;
  if (entry.pw_dir) out.home = entry.pw_dir;
  if (entry.pw_shell) out.shell = entry.pw_shell;
  return out;
}

CaptureServices CaptureServices::from_process() {
  CaptureServices services;
  services.environment = Environment::from_process();
  services.account_lookup = password_database_entry;
  services.helper = [] { return terminal_helper::agent_shell_host(); };
  return services;
}

namespace unix {

Result<CaptureAccount> account(const CaptureServices& services) {
  const uid_t uid = ::getuid();
  if (uid != ::geteuid() || !services.account_lookup) return fail(kAccountUnavailable);
  const auto entry = services.account_lookup(uid);
  if (!entry || entry->uid != uid || !entry->home || !entry->shell || !entry->name) return fail(kAccountUnavailable);
  const fs::path home(*entry->home);
  std::error_code ec;
  if (!utf8::valid(*entry->home) || !home.is_absolute() || !fs::is_directory(home, ec)) {
    return fail(kAccountUnavailable);
  }
  if (!utf8::valid(*entry->shell)) return fail(kAccountUnavailable);
  auto shell = shell::resolve_trusted_shell(*entry->shell);
  if (!shell) return fail(kShellUnsupported);
  if (!utf8::valid(*entry->name) || entry->name->empty() || text::has_control_character(*entry->name)) {
    return fail(kAccountUnavailable);
  }
  auto canonical_home = canonical_of(home);
  if (!canonical_home) return fail(kAccountUnavailable);
  return CaptureAccount{.home = std::move(*canonical_home), .shell = std::move(*shell), .name = *entry->name};
}

Result<CapturedEnvironment> capture(const CaptureServices& services) {
  const auto started = Clock::now();
  auto nonce = fresh_token(16);
  if (!nonce) return fail(kCaptureFailed);
  auto prepared = KELTO_TRY(prepare(capture_script(*nonce), services));
  if (Clock::now() - started >= services.time_limit) return fail(kCaptureTimeout);

  auto child = platform::spawn(prepared.spawn);
  prepared.sandbox.child_fds.clear();
  if (!child) return fail(kCaptureFailed);
  auto membership = own(child->pid);
  if (!membership) {
    // Not ours to watch, but still our child: end it and whatever it
    // started in its group before answering.
    (void)::kill(-child->pid, SIGKILL);
    (void)::kill(child->pid, SIGKILL);
    int status = 0;
    while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(kOwnerUnavailable);
  }
  OwnedCapture owned(child->pid, std::move(*membership), services.end_wait);
  const int out_fd = child->stdout_pipe.get();
  const int err_fd = child->stderr_pipe.get();
  if (!set_nonblocking(out_fd) || !set_nonblocking(err_fd)) return fail(kCaptureFailed);

  Buffers buffers;
  bool out_ended = false;
  bool err_ended = false;
  for (;;) {
    if (!out_ended) out_ended = KELTO_TRY(read_ready(out_fd, buffers.out, buffers.err.size()));
    if (!err_ended) err_ended = KELTO_TRY(read_ready(err_fd, buffers.err, buffers.out.size()));
    const bool running = KELTO_TRY(running_without_reaping(child->pid));
    if ((out_ended && err_ended) || !running) break;
    if (Clock::now() - started >= services.time_limit) return fail(kCaptureTimeout);
    std::this_thread::sleep_for(kPoll);
  }

  if (!owned.terminate()) return fail(kOwnerUnavailable);
  const int status = KELTO_TRY(owned.wait());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(kCaptureFailed);
  if (!out_ended) (void)KELTO_TRY(read_ready(out_fd, buffers.out, buffers.err.size()));
  const auto between = KELTO_TRY(between_markers(buffers.out, *nonce));
  return parse_environment(between);
}

}  // namespace unix

Result<ToolchainSnapshot> capture_toolchain(const std::vector<std::string>& include_names,
                                            const CaptureServices& services) {
  KELTO_TRY_STATUS(validate_include_names(include_names));
  auto captured = KELTO_TRY(unix::capture(services));
  const auto account = KELTO_TRY(unix::account(services));
  const auto places = command_boundary::ProtectedLocations::current(account.home, services.environment);
  return snapshot_from(std::move(captured), include_names, places.private_roots);
}

std::string toolchain_capability(const CaptureServices& services) {
  auto prepared = prepare("true", services);
  if (!prepared) return prepared.error().code();
  return std::string(kAvailable);
}

}  // namespace kelto::toolchain_snapshot
