#pragma once

// A persistent agent shell on a pseudo-terminal of its own, standing in for
// the terminal session: the shell runs interactively without a line editor,
// and the session's pending-command bookkeeping is the little the probe and
// the attestation rely on (a command finishes when its completion marker
// with the pending token arrives). A test sets the command proxy and user
// environment the session would have.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pty_child.hpp"
#include "runtime/terminal/command_attestation/probe_session.hpp"

namespace kelto::command_attestation::testing {

class PtyShell final : public ProbeSession {
 public:
  // `shell` is "bash" or "zsh"; the shell starts in `directory`.
  static std::unique_ptr<PtyShell> start(std::string_view shell, const std::string& directory);
  ~PtyShell() override;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] int master() const { return master_; }
  // Runs a command line to its end and returns what it printed.
  std::string run(std::string_view command);
  // Types text without waiting for anything.
  void type(std::string_view text);
  void lose_terminal() { terminal_lost_ = true; }
  // The session's commands run behind a command proxy at this address.
  void use_command_proxy(std::string address) { proxy_address_ = std::move(address); }
  void use_user_environment(identity::UserEnvironmentIdentity user) { user_ = std::move(user); }
  void know_shell_pid(bool known) { pid_known_ = known; }
  // The session names its shell by another path (the shell itself runs on).
  void name_shell(std::string path) { shell_path_ = std::move(path); }

  int parks = 0;
  int restores = 0;
  bool discarding = false;

  std::string shell_path() const override { return shell_path_; }
  std::optional<int> terminal_descriptor() const override;
  bool closed() const override { return closed_; }
  std::optional<std::string> pending_command() const override { return pending_command_; }
  std::optional<std::string> pending_probe_token() const override { return pending_token_; }
  bool shell_ended() const override { return ended_; }
  Result<std::uint32_t> shell_pid() const override;
  std::optional<std::string> command_proxy_address() const override { return proxy_address_; }
  const identity::UserEnvironmentIdentity* user_environment_identity() const override {
    return user_ ? &*user_ : nullptr;
  }
  void park_command_state() override { ++parks; }
  void restore_command_state() override { ++restores; }
  void set_pending(std::string command_id, std::string token) override;
  void clear_pending() override;
  void close_discarding_output() override;
  Status write_input(std::string_view text, std::chrono::steady_clock::time_point deadline) override;
  Result<SessionResult> result(std::string_view terminal_session_id) override;

 private:
  PtyShell() = default;
  // What the terminal has to give now; false once the shell's side is gone.
  bool drain(std::string& into);

  std::string shell_path_;
  std::unique_ptr<terminal::testing::PtyChild> child_;
  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  bool ended_ = false;
  bool terminal_lost_ = false;
  bool pid_known_ = true;
  std::optional<std::string> proxy_address_;
  std::optional<identity::UserEnvironmentIdentity> user_;
  std::optional<std::string> pending_command_;
  std::optional<std::string> pending_token_;
  std::string since_pending_;
  int runs_ = 0;
};

}  // namespace kelto::command_attestation::testing
