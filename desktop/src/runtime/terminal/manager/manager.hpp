#pragma once

// Every agent shell of one runtime session: a table of persistent shells
// keyed by terminal session identifier, the start of a command in one of
// them (reusing, relaunching or launching the shell), the bounded wait for a
// command, its outcome, and the stopping, closing and resizing of shells.
//
// One manager lock guards the table. Waits never hold it across a sleep:
// they take it for one poll of one session at a time, so status, write,
// interrupt and cancel on any shell go on while a start or status waits.
// Cancelling and closing hold it for their whole grace period, so nothing
// else can start a command in a shell that is being stopped.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/sync.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/terminal/contract.hpp"
#include "runtime/terminal/network_policy/registry.hpp"
#include "runtime/terminal/session.hpp"

namespace kelto::terminal {

namespace rc = runtime_control;

// One shell in the table and what the manager knows about it beside the
// session itself.
struct ManagedShell {
  std::unique_ptr<TerminalSession> session;
  std::optional<rc::CommandNetworkOwner> owner;
  // The command that completed last; a start may not reuse its identifier
  // and a status for it answers at once.
  std::optional<std::string> last_completed;
  std::optional<std::string> running_run_id;
  // Raised by interrupt_wait: a wait that sees it change ends in report.
  std::uint64_t wait_generation = 0;
  bool closing = false;
  // As launched: a later start must ask for the very same shell.
  std::string shell_path;
  std::optional<std::string> sandbox_root;
  std::optional<std::string> workspace_root;
  std::vector<std::string> excluded_paths;
  bool deny_network = false;
  std::optional<AgentBoundary> agent_boundary;
  std::optional<std::string> user_environment_revision;
};

class TerminalProcessManager final : public rc::TerminalProcessManager {
 public:
  static constexpr std::size_t kSessionLimit = 64;
  static constexpr std::uint64_t kYieldLimitMs = 30'000;
  static constexpr std::uint64_t kStopLimitMs = 10'000;
  static constexpr std::size_t kInputLimit = 65'536;
  static constexpr std::size_t kKeepLimit = 64;

  // The one constructor the session uses: an empty table, a fresh registry
  // and the broker held weakly, so the manager never keeps the session's
  // credentials alive. `shells` builds each shell's command line.
  [[nodiscard]] static std::shared_ptr<TerminalProcessManager> with_credentials(
      const std::shared_ptr<rc::SessionCredentialBroker>& broker, std::shared_ptr<PersistentShellCommand> shells);

  // Closes every shell with a 1,000 ms time-out.
  ~TerminalProcessManager() override;
  TerminalProcessManager(const TerminalProcessManager&) = delete;
  TerminalProcessManager& operator=(const TerminalProcessManager&) = delete;

  rc::CommandPolicyRetirement retire_command_policy() override;
  Status cancel_all(std::uint32_t grace_ms) override;

  rc::TerminalAnswer<rc::TerminalOutcome> start_with_network_outcome_and_environment(
      rc::TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret,
      std::vector<std::string> sandbox_excluded_paths, std::optional<rc::CommandControls> controls,
      std::shared_ptr<rc::ManagedStart> managed, std::optional<rc::UserEnvironment> user_environment) override;
  rc::TerminalAnswer<rc::TerminalOutcome> start_owned_outcome(
      rc::CommandNetworkOwner owner, rc::TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret,
      std::vector<std::string> sandbox_excluded_paths, std::optional<rc::CommandControls> controls,
      std::optional<rc::UserEnvironment> user_environment) override;
  rc::TerminalAnswer<std::shared_ptr<rc::ManagedStart>> managed_start(const rc::TerminalStartRequest& request,
                                                                      const rc::CommandNetworkAdmission& admission,
                                                                      bool action_timeout_present,
                                                                      std::uint64_t action_timeout_ms) override;

  rc::TerminalAnswer<rc::TerminalOutcome> write_command_outcome(std::string_view session_id,
                                                                std::string_view command_id, std::string input,
                                                                std::uint64_t yield_time_ms,
                                                                std::optional<rc::CommandControls> controls) override;
  rc::TerminalAnswer<rc::TerminalOutcome> status_outcome(std::string_view session_id, std::string_view command_id,
                                                         std::uint64_t yield_time_ms) override;
  rc::TerminalAnswer<void> interrupt_wait(std::string_view session_id, std::string_view command_id) override;
  rc::TerminalAnswer<TerminalResult> cancel_command(std::string_view session_id, std::string_view command_id,
                                                    std::uint64_t timeout_ms) override;
  rc::TerminalAnswer<TerminalResult> close_session(std::string_view session_id, std::uint64_t timeout_ms) override;
  rc::TerminalAnswer<TerminalResult> resize(std::string_view session_id, std::uint16_t rows,
                                            std::uint16_t cols) override;
  rc::TerminalAnswer<std::vector<TerminalResult>> cancel_run_keeping(
      std::string_view run_id, std::uint64_t timeout_ms, std::vector<std::string> keep_session_ids) override;
  rc::TerminalAnswer<std::vector<TerminalResult>> cancel_all_results(std::uint64_t timeout_ms) override;

  const network_policy::CommandPolicyRegistry* command_policy_registry() const override { return &registry_; }

  // Command policy transitions: the registry's, then the shells they end.
  // Temporary reach needs the helper's owner revision, which the session's
  // launch services hold; its preparation stays with the port's default.
  Status revoke_temporary_reach(const rc::TemporaryReachRevoke& request) override;
  Result<rc::PolicyFreezeTicket> freeze_command_policy(const rc::CommandNetworkOwner& owner,
                                                       std::uint64_t policy_revision,
                                                       std::string_view transition_id) override;
  Status finish_command_policy(const rc::PolicyFreezeTicket& ticket, std::uint64_t confirmed_revision) override;
  Result<rc::PolicyFreezeTicket> prepare_destination_amendment(const rc::DestinationAmendment& amendment) override;
  Status finish_destination_amendment(const rc::PolicyFreezeTicket& ticket, std::uint64_t confirmed_revision) override;
  Result<bool> destination_policy_compatible(const rc::DestinationCompatibility& request) override;
  Result<rc::PolicyFreezeTicket> freeze_shared_policy(const rc::CommandNetworkOwner& owner,
                                                      const rc::SharedDestinationPolicy& policy,
                                                      std::string_view transition_id) override;
  Status sync_shared_policy(const rc::CommandNetworkOwner& owner, const rc::SharedDestinationPolicy& policy,
                            std::string_view transition_id, bool reconciled) override;

  // Sessions in the table, for the tests and the bridge's diagnostics.
  [[nodiscard]] std::size_t session_count();

  using Table = std::map<std::string, ManagedShell, std::less<>>;

  // How a wait ended: the caller reads the current result, the wait was
  // refused, or the shell was lost.
  enum class WaitEnd : std::uint8_t { report, refused, shell_lost };
  struct WaitOutcome {
    WaitEnd end = WaitEnd::report;
    TerminalError error = TerminalError::state_unavailable;
  };

 private:
  TerminalProcessManager(std::weak_ptr<rc::SessionCredentialBroker> broker, std::shared_ptr<PersistentShellCommand> shells);

  struct Start {
    rc::TerminalStartRequest request;
    std::vector<std::string> excluded_paths;
    std::optional<rc::CommandNetworkOwner> owner;
    std::optional<OneTimeTerminalSecret> secret;
    std::optional<rc::CommandControls> controls;
    std::optional<rc::UserEnvironment> user_environment;
  };
  rc::TerminalAnswer<rc::TerminalOutcome> start_authorized(Start start);

  // `baseline` is the output length when the command was written or the
  // waiter looked: output that arrives before the first poll still counts
  // as new.
  [[nodiscard]] WaitOutcome wait_without_manager_lock(std::string_view session_id, std::string_view command_id,
                                                      std::uint64_t yield_time_ms, std::uint64_t generation,
                                                      std::optional<std::size_t> baseline);
  rc::TerminalAnswer<rc::TerminalOutcome> finish_command_wait(std::string_view session_id,
                                                              std::string_view command_id,
                                                              std::uint64_t yield_time_ms, std::uint64_t generation,
                                                              std::optional<std::size_t> baseline);

  // Closes and removes every shell of the owner's profile.
  Status retire_shared_shells(const rc::CommandNetworkOwner& owner);
  // Closes the owner's shells that run a command; each keeps its command as
  // completed so its last result can still be read.
  Status close_busy_sessions(const rc::CommandNetworkOwner& owner);

  rc::TerminalAnswer<TerminalResult> cancel_command_in_sessions(Table& sessions, std::string_view session_id,
                                                                std::string_view command_id,
                                                                std::chrono::milliseconds grace);

  Guarded<Table> sessions_;
  network_policy::CommandPolicyRegistry registry_;
  std::weak_ptr<rc::SessionCredentialBroker> broker_;
  bool credentials_given_ = false;
  std::shared_ptr<PersistentShellCommand> shells_;
};

// 1 to 256 bytes, no control byte: identifiers are checked before the
// manager lock is taken.
[[nodiscard]] bool valid_identifier(std::string_view id) noexcept;

// The result of a shell as it stands, taken through the session; when it
// shows the running command finished, that command becomes the shell's last
// completed one.
[[nodiscard]] Result<TerminalResult> take_result(ManagedShell& shell, std::string_view session_id);

// The session's result with the findings gathered since the last read.
[[nodiscard]] Result<rc::TerminalOutcome> command_result_with_findings(ManagedShell& shell, std::string_view session_id);

}  // namespace kelto::terminal
