#include "runtime/terminal/session.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "runtime/terminal/command_input.hpp"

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
  // async-signal-safe calls run. The descriptors to pass are first moved
  // above every number they must take, so that placing one never
  // overwrites another (nor the terminal).
  int highest = 2;
  for (const auto& [number, fd] : plan.inherited_fds) {
    if (number < 3 || !fd) return fail(TerminalError::launch_failed);
    highest = std::max(highest, number);
  }
  std::vector<std::pair<int, UniqueFd>> staged;
  for (const auto& [number, fd] : plan.inherited_fds) {
    UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, highest + 1));
    if (!copy) return fail(TerminalError::launch_failed);
    staged.emplace_back(number, std::move(copy));
  }
  if (slave.get() <= highest) {
    UniqueFd moved(::fcntl(slave.get(), F_DUPFD_CLOEXEC, highest + 1));
    if (!moved) return fail(TerminalError::pty_unavailable);
    slave = std::move(moved);
  }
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
    for (const auto& [number, fd] : staged) {
      if (::dup2(fd.get(), number) != number) ::_exit(127);
    }
    if (::chdir(plan.directory.c_str()) != 0) ::_exit(127);
    ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
    ::_exit(127);
  }
  slave.reset();
  staged.clear();
  plan.inherited_fds.clear();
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
  session->listener_receiver_ = std::move(plan.listener_receiver);
  session->profile_text_ = std::move(plan.profile_text);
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
  // A shell launched with a user environment gets the memory share last
  // asked for under it; one without never does. A missing watch lowers
  // protection, it does not stop the launch.
  if (request.start.user_environment) {
    if (auto resources = launch_resources(request.start.user_environment->revision)) {
      if (auto leader = platform::anchor_of(session->pid_)) {
        session->resource_limits_ = ShellResourceLimits::attach(platform::MemoryWatchAnchor(*leader), *resources);
      }
    }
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

namespace kelto::terminal {
namespace {

std::string elevation_done_marker(std::string_view token) {
  std::string marker = "\x1eKELTO_SUDO_DONE:";
  marker.append(token);
  marker.push_back('\x1f');
  return marker;
}

// Length of the longest proper beginning of `marker` that ends `text`.
std::size_t partial_suffix(std::string_view text, std::string_view marker) {
  for (auto len = std::min(marker.size() - 1, text.size()); len > 0; --len) {
    if (text.ends_with(marker.substr(0, len))) return len;
  }
  return 0;
}

}  // namespace

Result<bool> TerminalSession::has_live_children() const {
  if (!membership_) return fail(TerminalError::status_unavailable);
  auto members = membership_->live_members();
  if (!members) return fail(TerminalError::status_unavailable);
  return !members->empty();
}

Status TerminalSession::execute_in_persistent_shell(const TerminalStartRequest& request,
                                                    std::optional<OneTimeTerminalSecret> secret,
                                                    std::optional<std::string> command_text) {
  // The secret goes with this call whatever happens: dropping it wipes it.
  auto wipe = std::move(secret);
  if (shell_reaped_) return fail(TerminalError::shell_closed);
  auto done = ended(pid_);
  if (pid_ < 2 || !done) return fail(TerminalError::status_unavailable);
  if (*done) return fail(TerminalError::shell_closed);

  std::optional<std::string_view> directory;
  if (request.start.cwd) directory = *request.start.cwd;
  auto token = KELTO_TRY(fresh_probe_token());
  std::string id = request.start.command_id.empty() ? "command-" + token : request.start.command_id;
  std::string text;
  if (wipe) {
    text = KELTO_TRY(sudo_input_guard(request.start.command, token));
  } else {
    text = command_text.value_or(request.start.command);
  }
  text = command_with_persistent_workdir(text, directory, shell_path_);
  const bool with_input = request.start.tty || wipe.has_value();
  auto wrapper = shell_completion_wrapper_with_input(shell_path_, text, token, command_key(id), with_input);

  termios mode{};
  if (!master_ || ::tcgetattr(master_.get(), &mode) != 0) return fail(TerminalError::pty_unavailable);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  if (::tcsetattr(master_.get(), TCSANOW, &mode) != 0) return fail(TerminalError::pty_unavailable);
  {
    auto lock = output_->lock(kOutputPoisoned);
    if (!lock) return fail(lock.error());
    (*lock)->append(request.start.command + "\r\n");
  }

  command_id_ = id;
  probe_token_ = token;
  run_id_ = request.start.run_id;
  run_owners_.record(request.start.run_id);
  shell_exit_code_.reset();
  background_kind_.reset();
  status_ = status_word::running;
  truncated_during_command_ = false;
  echo_handled_ = !sandbox_root_ && !agent_boundary_;
  elevated_ = wipe.has_value();
  if (wipe) {
    elevation_token_ = token;
    elevation_sent_ = false;
  }
  no_terminal_input_ = !with_input;

  KELTO_TRY_STATUS(
      write_persistent_shell_input(*writer_, wrapper, shell_path_, output_, std::nullopt, master_.get()));
  if (wipe) return write_before_deadline(*writer_, wipe->reveal(), master_.get(), Deadline::max());
  if (request.start.stdin_text && !request.start.stdin_text->empty()) {
    return write_before_deadline(*writer_, *request.start.stdin_text, master_.get(), Deadline::max());
  }
  return ok();
}

Status TerminalSession::release_command() {
  command_id_.reset();
  run_id_.reset();
  probe_token_.reset();
  truncated_during_command_ = false;
  elevated_ = false;
  return ok();
}

Result<bool> TerminalSession::launcher_returned() const {
  if (!command_id_ || !probe_token_) return false;
  std::string snapshot;
  {
    auto lock = output_->lock(kOutputPoisoned);
    if (!lock) return fail(lock.error());
    snapshot = (*lock)->snapshot(pending_);
  }
  return find_completion_probe(snapshot, *probe_token_, command_key(*command_id_)).has_value();
}

Result<bool> TerminalSession::respond_to_elevation_input() {
  if (!elevated_ || !elevation_token_ || elevation_sent_) return false;
  std::string snapshot;
  {
    auto lock = output_->lock(kOutputPoisoned);
    if (!lock) return fail(lock.error());
    snapshot = (*lock)->snapshot(pending_);
  }
  if (command_id_ && probe_token_ && find_completion_probe(snapshot, *probe_token_, command_key(*command_id_))) {
    return false;
  }
  if (snapshot.find(elevation_done_marker(*elevation_token_)) == std::string::npos) return false;
  elevation_sent_ = true;
  KELTO_TRY_STATUS(write_before_deadline(*writer_, *elevation_token_ + "\n", master_.get(), Deadline::max()));
  return true;
}

Result<TerminalResult> TerminalSession::result(std::string_view session_id) {
  if (status_unavailable_) return fail(TerminalError::status_unavailable);
  bool alive = !shell_reaped_;
  if (alive) {
    auto done = ended(pid_);
    if (pid_ < 2 || !done) return fail(TerminalError::status_unavailable);
    alive = !*done;
  }
  if (background_kind_ && command_id_) {
    if (!KELTO_TRY(has_live_children())) {
      KELTO_TRY_STATUS(release_command());
      status_ = status_word::finished;
    }
  }
  OutputState::Drained drained;
  {
    auto lock = output_->lock(kOutputPoisoned);
    if (!lock) return fail(lock.error());
    drained = (*lock)->drain_bytes();
  }
  if (drained.truncated) {
    pending_.clear();
    sanitizer_.reset();
    truncated_during_command_ = true;
  }
  pending_ += drained.bytes;
  KELTO_TRY(respond_to_elevation_input());

  std::size_t held = 0;
  if (elevation_token_) {
    auto marker = elevation_done_marker(*elevation_token_);
    for (auto at = pending_.find(marker); at != std::string::npos; at = pending_.find(marker, at)) {
      pending_.erase(at, marker.size());
    }
    held = partial_suffix(pending_, marker);
  }

  std::string released;
  std::optional<std::int32_t> exit_code;
  auto release_up_to = [&](std::size_t count) {
    released.append(pending_, 0, count);
    pending_.erase(0, count);
  };
  if (!probe_token_) {
    release_up_to(pending_.size() - std::min(held, pending_.size()));
  } else {
    if (!command_id_) return fail(TerminalError::state_unavailable);
    const auto key = command_key(*command_id_);
    bool waiting_for_echo = false;
    if (!echo_handled_ && (sandbox_root_ || agent_boundary_)) {
      if (strip_echoed_probe_wrapper(pending_, *probe_token_)) {
        echo_handled_ = true;
      } else if (!find_completion_probe(pending_, *probe_token_, key)) {
        // Until the echo shows up or the command ends, only the first line
        // (the command as typed) is known not to be part of it.
        auto line_end = pending_.find("\r\n");
        if (line_end != std::string::npos) release_up_to(line_end + 2);
        waiting_for_echo = true;
      } else {
        echo_handled_ = true;
      }
    }
    if (!waiting_for_echo) {
      if (auto probe = find_completion_probe(pending_, *probe_token_, key)) {
        const bool left_behind = KELTO_TRY(has_live_children());
        release_up_to(probe->start);
        pending_.erase(0, probe->end - probe->start);
        shell_exit_code_ = probe->exit_status;
        probe_token_.reset();
        truncated_during_command_ = false;
        if (left_behind) {
          background_kind_ = std::string(kBackgroundDetached);
          status_ = status_word::running;
        } else {
          KELTO_TRY_STATUS(release_command());
          status_ = probe->exit_status == 0 ? status_word::exited_success : status_word::exited_error;
          exit_code = probe->exit_status;
        }
      } else if (alive) {
        auto keep = std::max(partial_completion_probe_len(pending_, *probe_token_, key), held);
        release_up_to(pending_.size() - std::min(keep, pending_.size()));
      } else {
        const bool left_behind = KELTO_TRY(has_live_children());
        if (!left_behind) KELTO_TRY_STATUS(release_command());
        release_up_to(pending_.size());
        if (left_behind) {
          background_kind_ = std::string(kBackgroundDetached);
          status_ = status_word::running;
        } else {
          status_ = status_word::lost_connection;
        }
      }
    }
  }
  if (sequence_ < std::numeric_limits<std::uint64_t>::max()) ++sequence_;
  const bool final = !command_id_ || !alive;
  TerminalResult out;
  out.session_id = std::string(session_id);
  out.stdout_text = sanitizer_.sanitize(released, final);
  if (final) {
    sanitizer_.reset();
    pending_.resize(pending_.size() - std::min(held, pending_.size()));
    elevation_token_.reset();
  }
  out.exit_code = exit_code;
  out.shell_exit_code = shell_exit_code_;
  out.background_kind = background_kind_;
  out.terminal_status = std::string(status_);
  out.output_truncated = drained.truncated;
  out.sequence = sequence_;
  out.session_closed = !command_id_ && !alive;
  out.terminal_restarted = false;
  return out;
}

}  // namespace kelto::terminal
