#include "pty_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelto::command_attestation::testing {

std::unique_ptr<PtyShell> PtyShell::start(std::string_view shell, const std::string& directory) {
  std::unique_ptr<PtyShell> session(new PtyShell());
  std::vector<std::string> args;
  if (shell == "zsh") {
    session->shell_path_ = "/usr/bin/zsh";
    args = {session->shell_path_, "-f", "+Z", "-i"};
  } else {
    session->shell_path_ = "/bin/bash";
    args = {session->shell_path_, "--noprofile", "--norc", "--noediting", "-i"};
  }
  std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + directory, "TERM=dumb", "LANG=C"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return nullptr;
  if (pid == 0) {
    if (::chdir(directory.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  session->pid_ = pid;
  session->master_ = master;
  session->run("true");
  return session;
}

PtyShell::~PtyShell() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

bool PtyShell::drain(std::string& into) {
  char buffer[4096];
  for (;;) {
    auto n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;  // EIO: the shell's side of the terminal is closed
  }
}

std::string PtyShell::run(std::string_view command) {
  auto marker = "\x1e" "done" + std::to_string(++runs_) + "\x1f";
  type(std::string(command) + "; printf '\\036done" + std::to_string(runs_) + "\\037'\n");
  std::string output;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (output.find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (!drain(output)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return output;
}

void PtyShell::type(std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(master_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
  }
}

std::optional<int> PtyShell::terminal_descriptor() const {
  if (terminal_lost_ || master_ < 0) return std::nullopt;
  return master_;
}

Result<std::uint32_t> PtyShell::shell_pid() const {
  if (!pid_known_ || pid_ <= 0) return fail("terminal_status_unavailable");
  return static_cast<std::uint32_t>(pid_);
}

void PtyShell::set_pending(std::string command_id, std::string token) {
  pending_command_ = std::move(command_id);
  pending_token_ = std::move(token);
  since_pending_.clear();
}

void PtyShell::clear_pending() {
  pending_command_.reset();
  pending_token_.reset();
}

void PtyShell::close_discarding_output() {
  closed_ = true;
  discarding = true;
}

Status PtyShell::write_input(std::string_view text, std::chrono::steady_clock::time_point deadline) {
  while (!text.empty()) {
    auto n = ::write(master_, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return fail("terminal_status_unavailable");
    if (std::chrono::steady_clock::now() >= deadline) return fail("terminal_status_unavailable");
    pollfd writable{master_, POLLOUT, 0};
    ::poll(&writable, 1, 2);
  }
  return ok();
}

Result<SessionResult> PtyShell::result(std::string_view) {
  if (closed_) return fail("terminal_status_unavailable");
  SessionResult out;
  if (!drain(out.output)) ended_ = true;
  since_pending_ += out.output;
  if (pending_token_ && since_pending_.find("\x1eKELTO_COMMAND:" + *pending_token_) != std::string::npos) {
    out.finished = true;
    clear_pending();
  }
  out.ended = ended_ && !pending_command_;
  return out;
}

}  // namespace kelto::command_attestation::testing
