#include "pty_shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace kelto::command_attestation::testing {

std::unique_ptr<PtyShell> PtyShell::start(std::string_view shell, const std::string& directory) {
  std::unique_ptr<PtyShell> session(new PtyShell());
  auto args = terminal::testing::interactive_shell(shell == "zsh" ? "zsh" : "bash");
  session->shell_path_ = args.front();
  session->child_ = terminal::testing::PtyChild::spawn(args, terminal::testing::shell_environment(directory), directory);
  if (!session->child_) return nullptr;
  session->pid_ = session->child_->pid();
  session->master_ = session->child_->master();
  ::fcntl(session->master_, F_SETFL, ::fcntl(session->master_, F_GETFL) | O_NONBLOCK);
  session->run("true");
  return session;
}

// The child goes with `child_`: its group is killed and it is reaped.
PtyShell::~PtyShell() = default;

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
