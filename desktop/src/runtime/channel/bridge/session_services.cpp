#include "runtime/channel/bridge/session_services.hpp"

#include "runtime/channel/families/unavailable_services.hpp"

#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control {

namespace {

namespace rc = runtime::controller;

// The broker has no journals, runs or owners to look after: every request
// for its services is refused, and opening or closing it has nothing to do.
class UnwiredCredentialBroker final : public SessionCredentialBroker {
 public:
  Status bind_run_store(const std::filesystem::path&) override {
    return fail("credential_run_authority_unavailable");
  }
  Status attach_capture_coordinator(const std::shared_ptr<rc::ComputerUseManager>&) override {
    return fail("credential_capture_unavailable");
  }
  Result<std::shared_ptr<rc::ChromeCredentialAuthority>> attach_chrome_authority() override {
    return fail("credential_chrome_authority_unavailable");
  }
  Status initialize_credential_journals(const std::filesystem::path&,
                                        const std::filesystem::path&) override {
    return ok();
  }
  Status freeze_browser_checkpoint() override { return ok(); }
  Status shutdown() override { return ok(); }
};

class UnwiredSpeech final : public SessionSpeechManager {
 public:
  Status configure_macos_screenshots_with_capture_owner(
      const std::shared_ptr<rc::CaptureOwner>&) override {
    return fail("speech_capture_owner_unavailable");
  }
  Result<SpeechReceipt> request(const payload::SpeechCapture&) override {
    return fail("runtime_control_unavailable");
  }
  Result<ScreenContextReceipt> screen_context_request(const payload::SpeechObservation&) override {
    return fail("runtime_control_unavailable");
  }
  Status shutdown() override { return ok(); }
};

class UnwiredTerminals final : public TerminalProcessManager {
 public:
  CommandPolicyRetirement retire_command_policy() override { return CommandPolicyRetirement::done; }
  Status cancel_all(std::uint32_t grace_ms) override {
    if (grace_ms > 10'000) return fail("terminal_request_invalid");
    return ok();
  }
};

class UnwiredCodeIntelligence final : public CodeIntelligenceProcessManager {
 public:
  Status stop_all() override { return ok(); }
};

class UnwiredChrome final : public ChromeProcessManager {
 public:
  Status shutdown() override { return ok(); }
};

class UnwiredBrowserProcesses final : public BrowserProcessManager {
 public:
  Status initialize_credential_history(const std::filesystem::path&) override { return ok(); }
  Status shutdown() override { return ok(); }
};

// No browser task can be pending without the browser task policy.
class UnwiredBrowserTasks final : public BrowserTaskPolicy {
 public:
  Status verify_source(BridgeInner&, const PendingTaskPreparation&) override {
    return fail("browser_runtime_unavailable");
  }
  std::optional<Result<BrowserSurfaceResponse>> task_surface_route(
      BridgeInner&, const BrowserSurfaceRequest&) override {
    return std::nullopt;
  }
};

}  // namespace

SessionServiceFactories with_unwired_defaults(SessionServiceFactories f) {
  if (!f.source_backend_authority) {
    f.source_backend_authority = [](bool, const Environment&) {
      return std::shared_ptr<SourceBackendAuthority>();
    };
  }
  if (!f.credential_broker) {
    f.credential_broker = [](std::string_view) { return std::make_shared<UnwiredCredentialBroker>(); };
  }
  if (!f.terminals) {
    f.terminals = [](const std::shared_ptr<SessionCredentialBroker>&) {
      return std::make_shared<UnwiredTerminals>();
    };
  }
  if (!f.reconcile_task_cache_recovery) f.reconcile_task_cache_recovery = [] {};
  if (!f.speech) f.speech = [] { return std::make_shared<UnwiredSpeech>(); };
  if (!f.code_intelligence) {
    f.code_intelligence = [] { return std::make_shared<UnwiredCodeIntelligence>(); };
  }
  if (!f.chrome) f.chrome = [] { return std::make_shared<UnwiredChrome>(); };
  if (!f.gateway_listener) f.gateway_listener = [] { return std::make_shared<Unavailable<managed::GatewayListener>>(); };
  if (!f.browser_processes) {
    f.browser_processes = [](const BrowserManagerStart&) {
      return std::make_shared<UnwiredBrowserProcesses>();
    };
  }
  if (!f.vault_bootstrap) {
    f.vault_bootstrap = [](bool) { return std::make_shared<Unavailable<VaultBootstrapBroker>>(); };
  }
  if (!f.families) f.families = [] { return FamilyServices{}; };
  if (!f.browser_tasks) f.browser_tasks = [] { return std::make_shared<UnwiredBrowserTasks>(); };
  if (!f.script_runtime_for_launch) {
    f.script_runtime_for_launch =
        [](const rc::RuntimeLaunchSpec&) -> Result<std::shared_ptr<ScriptRuntimeOwner>> {
      return fail("script_runtime_unavailable");
    };
  }
  if (!f.spawn_viewer_file_watch) f.spawn_viewer_file_watch = [](const RuntimeControlBridge&) {};
  return f;
}

}  // namespace kelto::runtime_control
