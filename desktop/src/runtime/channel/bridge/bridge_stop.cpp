// RuntimeControlBridge::stop: closes the control channel's lanes, empties
// the session's hand-off slots, stops every service the start created and
// waits for the listener threads. Every step runs whatever an earlier one
// reported; the result is the first failure in a fixed order of precedence.

#include "kelto_core/shared_environment.hpp"
#include "runtime/channel/bridge/bridge_log.hpp"
#include "runtime/channel/bridge/runtime_control_bridge.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control {

namespace {

constexpr std::uint32_t kTerminalGraceMs = 2000;
// A lock found poisoned makes its step do nothing; this code never leaves
// the stop.
constexpr std::string_view kSkipped = "runtime_control_poisoned";

std::optional<Reason> failure_of(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

std::optional<Reason> retirement_failure(CommandPolicyRetirement outcome) {
  switch (outcome) {
    case CommandPolicyRetirement::done: return std::nullopt;
    case CommandPolicyRetirement::request_invalid: return Reason("terminal_policy_request_invalid");
    case CommandPolicyRetirement::retirement_unconfirmed:
      return Reason("terminal_policy_retirement_unconfirmed");
    case CommandPolicyRetirement::transition_busy: return Reason("terminal_policy_transition_busy");
    case CommandPolicyRetirement::revision_changed: return Reason("terminal_policy_revision_changed");
    case CommandPolicyRetirement::capacity_reached: return Reason("terminal_policy_capacity_reached");
  }
  return std::nullopt;
}

}  // namespace

Status RuntimeControlBridge::stop() {
  BridgeInner& b = *inner_;

  // Lane 0 ends after its current turn; lanes 1 and 2 keep serving what
  // the shutdown export needs until the export is over.
  b.auxiliary_lanes_open.store(true, std::memory_order_release);
  b.stopping.store(true, std::memory_order_release);

  // The private inference broker, shut down under its slot's lock.
  if (auto slot = b.private_inference_broker.lock(kSkipped)) {
    if (auto broker = std::move(**slot)) broker->shutdown();
  }
  // The launch-time slots.
  if (auto slot = b.connector_widget_handoff.lock(kSkipped)) (*slot)->reset();
  if (auto slot = b.widget_backend_binding.lock(kSkipped)) (*slot)->reset();
  if (auto slot = b.script_runtime.lock(kSkipped)) **slot = ScriptRuntimeSlot::unavailable();

  // The session's keep-awake leases; the owner's report is not needed.
  if (b.keep_awake != nullptr) {
    (void)b.keep_awake->release_session(b.session_id, power::Clock::now());
  }

  // Speech, recording audio, the credential broker's checkpoint freeze.
  std::optional<Reason> speech = failure_of(b.session.speech->shutdown());
  b.services.recording_audio->shutdown();
  std::optional<Reason> credentials = failure_of(b.session.credentials->freeze_browser_checkpoint());

  // No further control envelope is accepted.
  if (auto gate = b.private_control.lock(kSkipped); gate && **gate) (**gate)->close();

  // Terminals: the command policy, the sessions, the
  // one-time secrets.
  std::optional<Reason> retirement = retirement_failure(b.session.terminals->retire_command_policy());
  std::optional<Reason> terminals = failure_of(b.session.terminals->cancel_all(kTerminalGraceMs));
  if (auto store = b.terminal_secrets.lock(kSkipped)) **store = TerminalSecretStore();

  // Code intelligence and Chrome.
  std::optional<Reason> code = failure_of(b.session.code_intelligence->stop_all());
  std::optional<Reason> chrome;
  if (!b.session.chrome->shutdown()) chrome = Reason("chrome_browser_state_unavailable");

  // The browser session's checkpoint goes to the backend; a failure
  // only reaches the log.
  std::shared_ptr<runtime::controller::BrowserSessionCheckpoint> checkpoint;
  if (auto slot = b.browser_checkpoint.lock(kSkipped)) checkpoint = std::move(**slot);
  if (checkpoint) {
    if (auto flushed = checkpoint->flush(); !flushed) {
      bridge_log::warn(bridge_log::kTarget,
                       "shutdown.browser_session_checkpoint_failed reason_code=" + flushed.error().code());
    }
    checkpoint.reset();
  }

  // Lanes 1 and 2 end as well.
  b.auxiliary_lanes_open.store(false, std::memory_order_release);

  // The credential broker (its failure replaces the freeze's) and its
  // secret-store sessions (revoked), browser processes, the gateway listener, the managed services.
  if (auto shutdown = failure_of(b.session.credentials->shutdown())) credentials = std::move(shutdown);
  b.services.credential_sessions->shutdown();
  std::optional<Reason> browser = failure_of(b.session.browser_processes->shutdown());
  std::optional<Reason> gateway = failure_of(b.session.gateway_listener->stop());
  Status managed = b.services.managed->stop_service();

  // The listener threads, in lane order; their readers end with them.
  bool thread_failed = false;
  for (const auto& slot : {control_thread_, bootstrap_thread_, browser_thread_}) {
    if (!slot) continue;
    auto held = slot->lock(kSkipped);
    if (!held) return fail("runtime_control_poisoned");
    std::optional<ListenerThread> thread = std::move(**held);
    (*held)->reset();
    { auto released = std::move(held); }
    if (!thread) continue;
    thread->thread.join();
    if (thread->failed->load(std::memory_order_acquire)) thread_failed = true;
  }

  if (thread_failed) return fail("runtime_control_thread_failed");
  for (auto* first : {&speech, &credentials, &terminals, &retirement, &code, &chrome, &browser, &gateway}) {
    if (*first) return fail(std::move(**first));
  }
  return managed;
}

}  // namespace kelto::runtime_control
