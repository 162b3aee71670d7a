#include "runtime/terminal/session.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kelto::terminal {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A child that leads its own group, which is not ours: only such a group may
// be signalled as a whole.
bool leads_own_group(pid_t pid) {
  if (pid < 2) return false;
  pid_t group = ::getpgid(pid);
  return group == pid && group >= 2 && group != ::getpgrp();
}

// Whether the child has ended, without reaping it; nothing when it cannot
// be asked.
std::optional<bool> ended(pid_t pid, int extra = 0) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | extra) != 0) return std::nullopt;
  return info.si_pid == pid && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
}

// What a failed launch leaves: its child (terminated with its group and
// reaped within about 200 ms), its reader thread and its directory.
struct TerminalStartupGuard {
  pid_t pid = -1;
  StopFlag stop;
  std::thread reader;
  std::optional<std::filesystem::path> directory;

  ~TerminalStartupGuard() {
    if (pid > 0) {
      auto done = ended(pid);
      if (!done || !*done) {
        const bool group = leads_own_group(pid);
        ::kill(group ? -pid : pid, SIGTERM);
        for (int i = 0; i < 20; ++i) {
          auto now_done = ended(pid);
          if (now_done && *now_done) break;
          std::this_thread::sleep_for(milliseconds(10));
        }
        auto still = ended(pid);
        if (!still || !*still) {
          if (group) ::kill(-pid, SIGKILL);
          ::kill(pid, SIGKILL);
        }
      }
      ::waitpid(pid, nullptr, 0);
    }
    if (reader.joinable()) {
      if (stop) stop->store(true);
      reader.join();
    }
    if (directory) {
      std::error_code ignored;
      std::filesystem::remove_all(*directory, ignored);
    }
  }
};

struct ExecArgs {
  std::vector<std::string> strings;
  std::vector<char*> pointers;
  explicit ExecArgs(const std::vector<std::string>& values) : strings(values) {
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
};

}  // namespace

// ---------------------------------------------------------------- run owners

void ShellRunOwners::record(const std::optional<std::string>& run_id) {
  if (!run_id) {
    every_command_had_run_ = false;
    return;
  }
  if (runs_.contains(*run_id)) return;
  if (runs_.size() >= kLimit) {
    every_command_had_run_ = false;
    overflowed_ = true;
    return;
  }
  runs_.insert(*run_id);
}

// ---------------------------------------------------------------- plain shell

Result<ShellLaunch> PlainShellCommand::build(const TerminalStartRequest& request) {
  auto name = file_name(request.start.shell);
  ShellLaunch launch;
  if (name == "bash") {
    launch.argv = {"/bin/bash", "--noprofile", "--norc", "--noediting", "-i"};
  } else if (name == "sh") {
    launch.argv = {"/bin/sh", "-i"};
  } else if (name == "zsh") {
    launch.argv = {"/usr/bin/zsh", "-f", "+Z", "-i"};
  } else {
    return fail(TerminalError::request_invalid);
  }
  launch.shell_path = launch.argv.front();
  if (::access(launch.shell_path.c_str(), X_OK) != 0) return fail(TerminalError::request_invalid);
  launch.directory = request.start.cwd.value_or("/");
  const char* home = ::getenv("HOME");
  launch.environment = {"PATH=/usr/bin:/bin", std::string("HOME=") + (home ? home : "/"), "TERM=dumb", "LANG=C.UTF-8"};
  return launch;
}

// ---------------------------------------------------------------- launch

Result<std::unique_ptr<TerminalSession>> TerminalSession::launch(const TerminalStartRequest& request,
                                                                 PersistentShellCommand& command) {
  return launch(request, command, std::chrono::seconds(2));
}

Result<std::unique_ptr<TerminalSession>> TerminalSession::launch(const TerminalStartRequest& request,
                                                                 PersistentShellCommand& command,
                                                                 milliseconds ready_limit) {
  auto plan = KELTO_TRY(command.build(request));
  std::optional<TerminalStartupGuard> guard(std::in_place);
  guard->directory = plan.environment_directory;

  int master_fd = -1;
  int slave_fd = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) return fail(TerminalError::pty_unavailable);
  UniqueFd master(master_fd);
  UniqueFd slave(slave_fd);
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);

  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls run.
  ExecArgs argv(plan.argv);
  ExecArgs envp(plan.environment);
  pid_t pid = ::fork();
  if (pid < 0) return fail(TerminalError::launch_failed);
  if (pid == 0) {
    // A fresh signal state: nothing blocked or ignored by the desktop's
    // threads reaches the shell.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGHUP}) ::signal(signal, SIG_DFL);
    ::setsid();
    ::ioctl(slave.get(), TIOCSCTTY, 0);
    ::dup2(slave.get(), 0);
    ::dup2(slave.get(), 1);
    ::dup2(slave.get(), 2);
    if (::chdir(plan.directory.c_str()) != 0) ::_exit(127);
    ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
    ::_exit(127);
  }
  slave.reset();
  guard->pid = pid;
  guard->stop = std::make_shared<std::atomic<bool>>(false);

  // The child has called setsid by the time it can be seen leading a group
  // of its own; give it a moment to get there.
  auto group_deadline = Clock::now() + milliseconds(200);
  while (!leads_own_group(pid) && Clock::now() < group_deadline) std::this_thread::sleep_for(milliseconds(1));
  if (!leads_own_group(pid)) return fail(TerminalError::process_group_invalid);
  auto membership = platform::SessionMembership::anchor(pid);
  if (!membership) return fail(TerminalError::process_group_invalid);

  auto reader = PtyOutputReader::create(master.get(), guard->stop);
  if (!reader) return fail(TerminalError::pty_unavailable);
  auto output = make_shared_output();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_reader(std::move(*reader), output, finished);
  if (!thread) return fail(TerminalError::pty_unavailable);
  guard->reader = std::move(*thread);
  auto writer = std::make_unique<FdTerminalWriter>(master.get());
  auto init = shell_quiet_init(plan.shell_path);
  for (std::string_view rest = init; !rest.empty();) {
    auto n = writer->write(rest);
    if (n && *n > 0) {
      rest.remove_prefix(*n);
    } else if (!n && n.error() == EINTR) {
      continue;
    } else {
      return fail(TerminalError::input_failed);
    }
  }

  std::unique_ptr<TerminalSession> session(new TerminalSession());
  session->shell_path_ = plan.shell_path;
  session->pid_ = std::exchange(guard->pid, -1);
  session->membership_ = std::move(*membership);
  session->master_ = std::move(master);
  session->writer_ = std::move(writer);
  session->output_ = std::move(output);
  session->stop_ = guard->stop;
  session->reader_ = std::move(guard->reader);
  session->reader_finished_ = std::move(finished);
  session->environment_directory_ = std::exchange(guard->directory, std::nullopt);
  session->run_owners_.record(request.start.run_id);
  session->deny_network_ = request.start.deny_network;
  session->agent_boundary_ = request.agent_boundary;
  session->workspace_root_ = request.start.workspace_root;
  session->sandbox_root_ = request.start.sandbox_root;
  guard.reset();

  // From here a failure closes the new session.
  auto abandon = [&](Reason reason) -> Result<std::unique_ptr<TerminalSession>> {
    (void)session->close(milliseconds(200));
    return std::unexpected(std::move(reason));
  };
  if (auto ready = wait_for_terminal_ready(session->output_, ready_limit); !ready) return abandon(ready.error());
  termios mode{};
  if (::tcgetattr(session->master_.get(), &mode) != 0) return abandon(Reason(reason_code(TerminalError::pty_unavailable)));
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(session->master_.get(), TCSANOW, &mode) != 0) {
    return abandon(Reason(reason_code(TerminalError::pty_unavailable)));
  }
  // The initialisation's echo and the ready marker are nobody's output.
  {
    auto lock = session->output_->lock(kOutputPoisoned);
    if (!lock) return abandon(lock.error());
    (void)(*lock)->drain_bytes();
  }
  return session;
}

// ---------------------------------------------------------------- close

TerminalSession::~TerminalSession() { (void)close(milliseconds(200)); }

Result<bool> TerminalSession::running() const {
  if (shell_reaped_) return false;
  auto done = ended(pid_);
  if (!done) return fail(TerminalError::status_unavailable);
  return !*done;
}

Status TerminalSession::stop_processes(Clock::time_point until, Clock::time_point escalation) {
  if (!membership_ || pid_ < 2) return fail(TerminalError::stop_failed);
  if (!membership_->verify()) return fail(TerminalError::stop_failed);
  auto is_running = KELTO_TRY(running());
  if (is_running) {
    // A stopped shell starts nothing new while its children are ended.
    if (::kill(pid_, SIGSTOP) != 0) return fail(TerminalError::stop_failed);
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0) {
        return fail(TerminalError::stop_failed);
      }
      if (info.si_pid == pid_) break;
      if (Clock::now() >= until) return fail(TerminalError::stop_failed);
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  for (;;) {
    auto members = membership_->live_members();
    if (members && members->empty()) {
      if (!membership_->verify()) return fail(TerminalError::stop_failed);
      if (KELTO_TRY(running()) && ::kill(pid_, SIGKILL) != 0) return fail(TerminalError::stop_failed);
      for (;;) {
        auto done = ended(pid_);
        if (!done) return fail(TerminalError::status_unavailable);
        if (*done) break;
        if (Clock::now() >= until) return fail(TerminalError::stop_failed);
        std::this_thread::sleep_for(milliseconds(5));
      }
      if (::waitpid(pid_, nullptr, 0) != pid_) return fail(TerminalError::stop_failed);
      shell_reaped_ = true;
      return ok();
    }
    (void)membership_->signal_members(Clock::now() < escalation ? SIGTERM : SIGKILL);
    if (Clock::now() >= until) return fail(TerminalError::stop_failed);
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Status TerminalSession::close(milliseconds timeout) {
  const auto start = Clock::now();
  const auto until = start + std::max(timeout, milliseconds(100));
  const auto escalation = start + timeout / 2;
  status_unavailable_ = true;

  Status outcome = ok();
  if (!shell_reaped_) {
    if (auto stopped = stop_processes(until, escalation); !stopped) outcome = stopped;
  }
  if (stop_) stop_->store(true);
  if (reader_.joinable()) {
    // The reader ends within one poll once stopped; one that does not is
    // left to end on its own rather than block the close.
    auto reader_deadline = Clock::now() + std::max(timeout, milliseconds(100));
    while (!reader_finished_->load() && Clock::now() < reader_deadline) std::this_thread::sleep_for(milliseconds(10));
    if (reader_finished_->load()) {
      reader_.join();
    } else {
      reader_.detach();
      if (outcome) outcome = fail(TerminalError::stop_failed);
    }
  }
  if (!environment_removed_ && environment_directory_) {
    std::error_code error;
    std::filesystem::remove_all(*environment_directory_, error);
    if (error && error != std::errc::no_such_file_or_directory) return fail(TerminalError::stop_failed);
  }
  environment_removed_ = true;
  if (!outcome) return outcome;
  status_unavailable_ = false;
  return ok();
}

}  // namespace kelto::terminal
