#pragma once

// One persistent agent shell: launched once in a pseudo-terminal of its own,
// leading its own process session, then given command after command. The
// session owns the shell's processes, the terminal, the reader thread, the
// shared output and the shell's private directory, and closes them all.
//
// What to start comes from a `PersistentShellCommand`: the sandboxed,
// helper-led command line of a trusted shell (launch/), or the bare trusted
// shell of `PlainShellCommand`.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/session_membership.hpp"
#include "runtime/terminal/command_protocol.hpp"
#include "runtime/terminal/contract.hpp"
#include "runtime/terminal/output.hpp"
#include "runtime/terminal/resource_limits.hpp"

namespace kelto::terminal {

// The run identifiers whose commands a shell has run: at most 64, plus
// whether every command had one and whether the set overflowed.
class ShellRunOwners {
 public:
  static constexpr std::size_t kLimit = 64;
  void record(const std::optional<std::string>& run_id);
  [[nodiscard]] const std::set<std::string>& runs() const { return runs_; }
  [[nodiscard]] bool every_command_had_run() const { return every_command_had_run_; }
  [[nodiscard]] bool overflowed() const { return overflowed_; }

 private:
  std::set<std::string> runs_;
  bool every_command_had_run_ = true;
  bool overflowed_ = false;
};

// What the launch starts: the resolved shell (its file name selects the
// marker dialect), the full argument list, exactly this environment, the
// working directory, and the shell's private directory (removed at close).
struct ShellLaunch {
  std::string shell_path;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::string directory;
  std::optional<std::filesystem::path> environment_directory;
  // Descriptors the child holds at exactly these numbers (above 2): what a
  // sandbox needs before its command runs.
  std::vector<std::pair<int, UniqueFd>> inherited_fds = {};
  // Where a managed network's listener arrives from inside the sandbox.
  UniqueFd listener_receiver = UniqueFd();
  // The sandbox profile the shell was started under, kept beside it.
  std::optional<std::string> profile_text = std::nullopt;
};

class PersistentShellCommand {
 public:
  virtual ~PersistentShellCommand() = default;
  // A terminal reason code when the request cannot be started.
  [[nodiscard]] virtual Result<ShellLaunch> build(const TerminalStartRequest& request) = 0;
};

// The bare shell: "bash", "sh" or "zsh" by the request's shell name, an
// interactive shell without start-up files, in the request's working
// directory (or the root), with a minimal environment. Any other shell, or
// one that is not installed, is "terminal_request_invalid".
class PlainShellCommand final : public PersistentShellCommand {
 public:
  Result<ShellLaunch> build(const TerminalStartRequest& request) override;
};

class TerminalSession {
 public:
  // Starts the shell and waits (up to 2 s) for its ready marker; on any
  // failure nothing of the launch is left running.
  [[nodiscard]] static Result<std::unique_ptr<TerminalSession>> launch(const TerminalStartRequest& request,
                                                                      PersistentShellCommand& command);
  [[nodiscard]] static Result<std::unique_ptr<TerminalSession>> launch(const TerminalStartRequest& request,
                                                                      PersistentShellCommand& command,
                                                                      std::chrono::milliseconds ready_limit);
  // Closes with a 200 ms time-out; the outcome is not reported.
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Stops the shell and everything in its session (TERM, then KILL from
  // half the time-out on), the reader and the private directory. The
  // effective time-out is at least 100 ms. A failed close leaves the
  // session unreadable ("terminal_status_unavailable" from then on).
  [[nodiscard]] Status close(std::chrono::milliseconds timeout);

  // Types one command into the shell, wrapped in the marker protocol. With
  // a secret, the command must be one direct `sudo` command: it is guarded,
  // given the terminal, and the password is written once after the
  // wrapper. The secret is wiped when this returns, whatever the outcome.
  // `command_text` replaces the request's command (the text typed is then
  // that one; the request's command is what the output shows).
  [[nodiscard]] Status execute_in_persistent_shell(const TerminalStartRequest& request,
                                                   std::optional<OneTimeTerminalSecret> secret,
                                                   std::optional<std::string> command_text = std::nullopt);

  // The command's new output since the previous result, cut so that no
  // marker, echoed wrapper or elevation frame is ever released, and its
  // status once its completion marker arrived or the shell went away.
  [[nodiscard]] Result<TerminalResult> result(std::string_view session_id);

  // Whether the running command's completion marker is in the output not
  // yet taken: its launcher returned, and the next result reports it.
  [[nodiscard]] Result<bool> launcher_returned() const;

  // Forgets the running command.
  [[nodiscard]] Status release_command();

  // Writes the elevation acknowledgement once sudo has returned: true when
  // this call wrote it.
  [[nodiscard]] Result<bool> respond_to_elevation_input();

  [[nodiscard]] const std::optional<std::string>& command_id() const { return command_id_; }
  [[nodiscard]] const std::string& shell_path() const { return shell_path_; }
  [[nodiscard]] pid_t shell_pid() const { return pid_; }
  [[nodiscard]] int master() const { return master_.get(); }
  [[nodiscard]] TerminalWriter& writer() { return *writer_; }
  [[nodiscard]] const SharedOutput& output() const { return output_; }
  [[nodiscard]] std::string_view status() const { return status_; }
  [[nodiscard]] bool shell_reaped() const { return shell_reaped_; }
  [[nodiscard]] bool status_unavailable() const { return status_unavailable_; }
  [[nodiscard]] ShellRunOwners& run_owners() { return run_owners_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& environment_directory() const {
    return environment_directory_;
  }
  // The memory watch the shell was launched with, if any.
  [[nodiscard]] std::optional<ShellResourceLimits>& resource_limits() { return resource_limits_; }
  // Where a managed network's listener arrives (taken once by whoever
  // attaches the command proxy).
  [[nodiscard]] UniqueFd take_listener_receiver() { return std::move(listener_receiver_); }
  [[nodiscard]] const std::optional<std::string>& profile_text() const { return profile_text_; }

 private:
  TerminalSession() = default;
  // Whether the shell still runs, without reaping it.
  [[nodiscard]] Result<bool> running() const;
  [[nodiscard]] Status stop_processes(std::chrono::steady_clock::time_point until,
                                      std::chrono::steady_clock::time_point escalation);

  std::string shell_path_;
  pid_t pid_ = -1;
  std::optional<platform::SessionMembership> membership_;
  UniqueFd master_;
  std::unique_ptr<FdTerminalWriter> writer_;
  SharedOutput output_;
  StopFlag stop_;
  StopFlag reader_finished_ = std::make_shared<std::atomic<bool>>(false);
  std::thread reader_;
  std::optional<std::filesystem::path> environment_directory_;
  // Whether any process of the shell's session other than the shell runs.
  [[nodiscard]] Result<bool> has_live_children() const;

  std::string_view status_ = status_word::idle;
  std::string pending_;
  OutputSanitizer sanitizer_;
  std::optional<std::string> command_id_;
  std::optional<std::string> run_id_;
  std::optional<std::string> probe_token_;
  std::optional<std::string> elevation_token_;
  bool elevation_sent_ = false;
  bool elevated_ = false;
  std::optional<std::int32_t> shell_exit_code_;
  std::optional<std::string> background_kind_;
  std::uint64_t sequence_ = 0;
  bool truncated_during_command_ = false;
  bool echo_handled_ = true;
  bool no_terminal_input_ = false;
  ShellRunOwners run_owners_;
  bool shell_reaped_ = false;
  bool status_unavailable_ = false;
  bool environment_removed_ = false;
  bool deny_network_ = false;
  std::optional<AgentBoundary> agent_boundary_;
  std::optional<std::string> workspace_root_;
  std::optional<std::string> sandbox_root_;
  UniqueFd listener_receiver_;
  std::optional<std::string> profile_text_;
  // Last, so that its thread is stopped before anything it watches goes.
  std::optional<ShellResourceLimits> resource_limits_;
};

}  // namespace kelto::terminal
