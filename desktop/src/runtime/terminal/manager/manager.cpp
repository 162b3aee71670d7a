#include "runtime/terminal/manager/manager.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "runtime/terminal/command_protocol.hpp"
#include "runtime/terminal/manager/waiting.hpp"
#include "runtime/terminal/shell/shell.hpp"

namespace kelto::terminal {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

// The request as the session and the shell checks read it.
TerminalStartRequest launch_request(const rc::TerminalStartRequest& r) {
  TerminalStartRequest out;
  out.start.terminal_session_id = r.terminal_session_id;
  out.start.terminal_id = r.terminal_session_id;
  out.start.command_id = r.command_id;
  out.start.command = r.command;
  out.start.tty = r.tty;
  out.start.login = r.login;
  out.start.yield_time_ms = r.yield_time_ms;
  out.start.shell = r.shell;
  out.start.stdin_text = r.stdin_text;
  out.start.cwd = r.cwd;
  out.start.workspace_root = r.workspace_root;
  out.start.sandbox_root = r.sandbox_root;
  out.start.deny_network = r.deny_network;
  out.start.run_id = r.run_id;
  out.agent_boundary = r.agent_boundary;
  return out;
}

Result<std::optional<std::string>> canonical(const std::optional<std::string>& path) {
  if (!path) return std::optional<std::string>();
  std::error_code error;
  auto resolved = std::filesystem::canonical(*path, error);
  if (error) return fail(TerminalError::workspace_invalid);
  return std::optional<std::string>(resolved.string());
}

}  // namespace

bool valid_identifier(std::string_view id) noexcept {
  if (id.empty() || id.size() > 256) return false;
  return std::ranges::none_of(id, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

Result<TerminalResult> take_result(ManagedShell& shell, std::string_view session_id) {
  auto running = shell.session->command_id();
  auto result = KELTO_TRY(shell.session->result(session_id));
  if (running && !shell.session->command_id()) {
    shell.last_completed = std::move(running);
    shell.running_run_id.reset();
  }
  return result;
}

Result<rc::TerminalOutcome> command_result_with_findings(ManagedShell& shell, std::string_view session_id) {
  // Network, launch-scan and memory findings come with the managed network,
  // the writable-root scan and the memory watch; a shell without them has
  // nothing to report.
  return rc::TerminalOutcome{.result = KELTO_TRY(take_result(shell, session_id)), .findings = {}};
}

std::shared_ptr<TerminalProcessManager> TerminalProcessManager::with_credentials(
    const std::shared_ptr<rc::SessionCredentialBroker>& broker, std::shared_ptr<PersistentShellCommand> shells) {
  std::shared_ptr<TerminalProcessManager> made(new TerminalProcessManager(broker, std::move(shells)));
  made->credentials_given_ = true;
  return made;
}

TerminalProcessManager::TerminalProcessManager(std::weak_ptr<rc::SessionCredentialBroker> broker,
                                               std::shared_ptr<PersistentShellCommand> shells)
    : broker_(std::move(broker)), shells_(std::move(shells)) {}

TerminalProcessManager::~TerminalProcessManager() { (void)cancel_all_results(1000); }

std::size_t TerminalProcessManager::session_count() {
  auto lock = sessions_.lock(reason_code(TerminalError::state_unavailable));
  return lock ? (*lock)->size() : 0;
}

rc::CommandPolicyRetirement TerminalProcessManager::retire_command_policy() {
  auto done = registry_.retire_command_policy();
  if (done) return rc::CommandPolicyRetirement::done;
  switch (done.error()) {
    case network_policy::CommandPolicyError::request_invalid:
      return rc::CommandPolicyRetirement::request_invalid;
    case network_policy::CommandPolicyError::transition_busy:
      return rc::CommandPolicyRetirement::transition_busy;
    case network_policy::CommandPolicyError::revision_changed:
      return rc::CommandPolicyRetirement::revision_changed;
    case network_policy::CommandPolicyError::capacity_reached:
      return rc::CommandPolicyRetirement::capacity_reached;
    case network_policy::CommandPolicyError::retirement_unconfirmed:
      break;
  }
  return rc::CommandPolicyRetirement::retirement_unconfirmed;
}

// ---------------------------------------------------------------- starts

rc::TerminalAnswer<rc::TerminalOutcome> TerminalProcessManager::start_with_network_outcome_and_environment(
    rc::TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret,
    std::vector<std::string> sandbox_excluded_paths, std::optional<rc::CommandControls> controls,
    std::shared_ptr<rc::ManagedStart> managed, std::optional<rc::UserEnvironment> user_environment) {
  // A managed network launch needs the command proxy attached to the shell;
  // until this manager carries it, such a start is refused as a whole.
  if (managed) return refuse(TerminalError::command_policy_unavailable);
  return start_authorized(Start{.request = std::move(request),
                                .excluded_paths = std::move(sandbox_excluded_paths),
                                .owner = std::nullopt,
                                .secret = std::move(secret),
                                .controls = std::move(controls),
                                .user_environment = std::move(user_environment)});
}

rc::TerminalAnswer<rc::TerminalOutcome> TerminalProcessManager::start_owned_outcome(
    rc::CommandNetworkOwner owner, rc::TerminalStartRequest request, std::optional<OneTimeTerminalSecret> secret,
    std::vector<std::string> sandbox_excluded_paths, std::optional<rc::CommandControls> controls,
    std::optional<rc::UserEnvironment> user_environment) {
  return start_authorized(Start{.request = std::move(request),
                                .excluded_paths = std::move(sandbox_excluded_paths),
                                .owner = std::move(owner),
                                .secret = std::move(secret),
                                .controls = std::move(controls),
                                .user_environment = std::move(user_environment)});
}

rc::TerminalAnswer<std::shared_ptr<rc::ManagedStart>> TerminalProcessManager::managed_start(
    const rc::TerminalStartRequest&, const rc::CommandNetworkAdmission&, bool, std::uint64_t) {
  return refuse(TerminalError::command_policy_unavailable);
}

rc::TerminalAnswer<rc::TerminalOutcome> TerminalProcessManager::start_authorized(Start start) {
  // Whatever happens, the secret goes with this call.
  auto secret = std::move(start.secret);
  const auto& req = start.request;
  if (!valid_identifier(req.terminal_session_id) || !valid_identifier(req.command_id) ||
      (req.run_id && !valid_identifier(*req.run_id))) {
    return refuse(TerminalError::request_invalid);
  }
  if (req.yield_time_ms > kYieldLimitMs) return refuse(TerminalError::request_invalid);
  // Owner: without one, temporary grants have no scope to live in.
  if (!start.owner && start.controls && !start.controls->temporary_grants.empty()) {
    return refuse(TerminalError::command_controls_unavailable);
  }
  // Per-command controls need their read bindings and file access rules on
  // the launch; until those are applied, running the command without them
  // would widen what the caller asked for.
  if (start.controls) return refuse(TerminalError::command_controls_unavailable);
  if (req.agent_boundary) {
    if (req.sandbox_root || req.deny_network) return refuse(TerminalError::request_invalid);
  }
  const TerminalStartRequest launch = launch_request(req);
  if (auto valid = shell::validate_start_request(launch); !valid) return refuse(valid.error());
  std::vector<std::string> excluded;
  if (!start.excluded_paths.empty()) {
    auto resolved = shell::validate_sandbox_excluded_paths(launch, start.excluded_paths);
    if (!resolved) return refuse(resolved.error());
    for (const auto& path : *resolved) excluded.push_back(path.string());
  }
  if (secret) {
    if (auto sudo = prepare_direct_sudo_command(req.command); !sudo) return refuse(sudo.error());
  }
  if (req.deny_network && !req.sandbox_root) return refuse(TerminalError::workspace_invalid);
  // A boundary, a sandbox root or a denied network is only honest when the
  // shell is confined; the shell launch here starts bare shells, so these
  // are refused rather than run unconfined.
  if (req.agent_boundary || req.sandbox_root) return refuse(TerminalError::sandbox_unavailable);

  auto shell_path = shell::resolve_trusted_shell(req.shell);
  if (!shell_path) return refuse(shell_path.error());
  auto workspace = canonical(req.workspace_root);
  if (!workspace) return refuse(workspace.error());
  std::optional<std::string> environment_revision;
  if (start.user_environment) environment_revision = start.user_environment->revision;

  std::uint64_t generation = 0;
  std::optional<std::size_t> baseline;
  {
    auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
    if (!locked) return refuse(TerminalError::state_unavailable);
    Table& table = **locked;
    auto found = table.find(req.terminal_session_id);
    std::optional<rc::CommandNetworkOwner> owner = start.owner;
    if (!owner && found != table.end()) owner = found->second.owner;
    if (owner) {
      if (!registry_.shared_admission(*owner, false)) return refuse(TerminalError::command_controls_unavailable);
    }
    bool relaunch = false;
    if (found != table.end()) {
      ManagedShell& shell = found->second;
      if (shell.owner && !(owner && *owner == *shell.owner)) return refuse(TerminalError::command_controls_unavailable);
      if (shell.last_completed == req.command_id) return refuse(TerminalError::command_controls_unavailable);
      if (shell.closing) return refuse(TerminalError::status_unavailable);
      if (shell.session->command_id()) return refuse(TerminalError::session_already_exists);
      auto running = shell_running_without_reaping(*shell.session);
      if (!running) return refuse(running.error());
      relaunch = !*running;
    }
    if (relaunch) {
      if (auto closed = found->second.session->close(milliseconds(100)); !closed) return refuse(closed.error());
      table.erase(found);
      found = table.end();
    }
    if (found == table.end()) {
      if (table.size() >= kSessionLimit) return refuse(TerminalError::session_limit_reached);
      auto session = TerminalSession::launch(launch, *shells_);
      if (!session) return refuse(session.error());
      ManagedShell shell;
      shell.session = std::move(*session);
      shell.owner = owner;
      shell.shell_path = shell_path->string();
      shell.workspace_root = *workspace;
      shell.excluded_paths = excluded;
      shell.deny_network = req.deny_network;
      shell.agent_boundary = req.agent_boundary;
      shell.user_environment_revision = environment_revision;
      found = table.emplace(req.terminal_session_id, std::move(shell)).first;
    }
    ManagedShell& shell = found->second;
    // The shell is reused only for a start that would have launched the
    // same one.
    const bool compatible = shell.shell_path == shell_path->string() && shell.sandbox_root == std::nullopt &&
                            shell.workspace_root == *workspace && shell.excluded_paths == excluded &&
                            shell.deny_network == req.deny_network && shell.agent_boundary == req.agent_boundary &&
                            (!environment_revision || shell.user_environment_revision == environment_revision);
    if (!compatible) return refuse(TerminalError::workspace_invalid);
    if (!shell.owner) shell.owner = owner;

    if (auto ran = shell.session->execute_in_persistent_shell(launch, std::move(secret)); !ran) {
      auto closed = shell.session->close(milliseconds(500));
      table.erase(found);
      return closed ? refuse(ran.error()) : refuse(TerminalError::status_unavailable);
    }
    if (!shell.session->command_id()) return refuse(TerminalError::state_unavailable);
    shell.running_run_id = req.run_id;
    generation = shell.wait_generation;
    if (auto length = buffered_output(*shell.session)) baseline = *length;
  }

  const std::string running_id = req.command_id;
  auto waited =
      wait_without_manager_lock(req.terminal_session_id, running_id, req.yield_time_ms, generation, baseline);
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  Table& table = **locked;
  auto found = table.find(req.terminal_session_id);
  switch (waited.end) {
    case WaitEnd::refused:
      return refuse(waited.error);
    case WaitEnd::shell_lost:
      if (found != table.end()) {
        auto closed = found->second.session->close(milliseconds(500));
        table.erase(found);
        if (!closed) return refuse(TerminalError::status_unavailable);
      }
      return refuse(waited.error);
    case WaitEnd::report:
      break;
  }
  if (found == table.end()) return refuse(TerminalError::missing_session);
  ManagedShell& shell = found->second;
  if (shell.session->command_id() != running_id && shell.last_completed != running_id) {
    return refuse(TerminalError::command_not_running);
  }
  auto outcome = command_result_with_findings(shell, req.terminal_session_id);
  if (!outcome) return refuse(outcome.error());
  return std::move(*outcome);
}

// ---------------------------------------------------------------- waiting

TerminalProcessManager::WaitOutcome TerminalProcessManager::wait_without_manager_lock(std::string_view session_id,
                                                                                     std::string_view command_id,
                                                                                     std::uint64_t yield_time_ms,
                                                                                     std::uint64_t generation,
                                                                                     std::optional<std::size_t> baseline) {
  if (yield_time_ms == 0) return {};
  const auto deadline = Clock::now() + milliseconds(std::min(yield_time_ms, kYieldLimitMs));
  for (;;) {
    bool answered_prompt = false;
    std::size_t length = 0;
    {
      auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
      if (!locked) return {WaitEnd::shell_lost, TerminalError::state_unavailable};
      auto found = (*locked)->find(session_id);
      if (found == (*locked)->end()) return {WaitEnd::refused, TerminalError::missing_session};
      ManagedShell& shell = found->second;
      auto poll = poll_waited_command(shell, command_id, generation);
      if (poll.end) return *poll.end;
      answered_prompt = poll.answered_prompt;
      length = poll.output_length;
    }
    if (baseline && length > *baseline && !answered_prompt) {
      // New output: gather a little more of it, then report.
      std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(25), deadline - Clock::now()));
      return {};
    }
    baseline = length;
    const auto now = Clock::now();
    if (now >= deadline) return {};
    std::this_thread::sleep_for(std::min<Clock::duration>(milliseconds(10), deadline - now));
  }
}

rc::TerminalAnswer<rc::TerminalOutcome> TerminalProcessManager::finish_command_wait(std::string_view session_id,
                                                                                   std::string_view command_id,
                                                                                   std::uint64_t yield_time_ms,
                                                                                   std::uint64_t generation,
                                                                                   std::optional<std::size_t> baseline) {
  auto waited = wait_without_manager_lock(session_id, command_id, yield_time_ms, generation, baseline);
  if (waited.end == WaitEnd::refused) return refuse(waited.error);
  if (waited.end == WaitEnd::shell_lost) return refuse(TerminalError::status_unavailable);
  auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
  if (!locked) return refuse(TerminalError::state_unavailable);
  auto found = (*locked)->find(session_id);
  if (found == (*locked)->end()) return refuse(TerminalError::missing_session);
  ManagedShell& shell = found->second;
  if (shell.session->command_id() != command_id && shell.last_completed != command_id) {
    return refuse(TerminalError::command_not_running);
  }
  auto outcome = command_result_with_findings(shell, session_id);
  if (!outcome) return refuse(outcome.error());
  return std::move(*outcome);
}

// ---------------------------------------------------------------- outcomes

rc::TerminalAnswer<rc::TerminalOutcome> TerminalProcessManager::status_outcome(std::string_view session_id,
                                                                              std::string_view command_id,
                                                                              std::uint64_t yield_time_ms) {
  if (!valid_identifier(session_id) || !valid_identifier(command_id) || yield_time_ms > kYieldLimitMs) {
    return refuse(TerminalError::request_invalid);
  }
  std::uint64_t generation = 0;
  {
    auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
    if (!locked) return refuse(TerminalError::state_unavailable);
    auto found = (*locked)->find(session_id);
    if (found == (*locked)->end()) return refuse(TerminalError::missing_session);
    ManagedShell& shell = found->second;
    if (shell.last_completed == command_id) {
      auto outcome = command_result_with_findings(shell, session_id);
      if (!outcome) return refuse(outcome.error());
      return std::move(*outcome);
    }
    if (auto mismatch = running_mismatch(shell, command_id)) return refuse(*mismatch);
    generation = shell.wait_generation;
  }
  return finish_command_wait(session_id, command_id, yield_time_ms, generation, std::nullopt);
}

rc::TerminalAnswer<rc::TerminalOutcome> TerminalProcessManager::write_command_outcome(
    std::string_view session_id, std::string_view command_id, std::string input, std::uint64_t yield_time_ms,
    std::optional<rc::CommandControls> controls) {
  if (!valid_identifier(session_id) || !valid_identifier(command_id) || input.size() > kInputLimit ||
      yield_time_ms > kYieldLimitMs) {
    return refuse(TerminalError::request_invalid);
  }
  std::uint64_t generation = 0;
  std::optional<std::size_t> baseline;
  {
    auto locked = sessions_.lock(reason_code(TerminalError::state_unavailable));
    if (!locked) return refuse(TerminalError::state_unavailable);
    auto found = (*locked)->find(session_id);
    if (found == (*locked)->end()) return refuse(TerminalError::missing_session);
    ManagedShell& shell = found->second;
    if (shell.last_completed == command_id) {
      if (!input.empty()) return refuse(TerminalError::command_controls_unavailable);
      auto outcome = command_result_with_findings(shell, session_id);
      if (!outcome) return refuse(outcome.error());
      return std::move(*outcome);
    }
    if (auto mismatch = running_mismatch(shell, command_id)) return refuse(*mismatch);
    if (!input.empty()) {
      if (shell.owner && !registry_.shared_admission(*shell.owner, false)) {
        return refuse(TerminalError::command_controls_unavailable);
      }
      // No shell here runs under controls, so none may be given.
      if (controls) return refuse(TerminalError::command_controls_unavailable);
      if (auto written = write_input(*shell.session, input); !written) return refuse(written.error());
      if (auto length = buffered_output(*shell.session)) baseline = *length;
    }
    generation = shell.wait_generation;
  }
  return finish_command_wait(session_id, command_id, yield_time_ms, generation, baseline);
}

}  // namespace kelto::terminal
