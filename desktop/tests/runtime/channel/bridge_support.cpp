#include "bridge_support.hpp"

#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::testing {

namespace {

class FakeCredentials final : public SessionCredentialBroker {
 public:
  explicit FakeCredentials(Fakes fakes) : f_(std::move(fakes)) {}
  Status bind_run_store(const std::filesystem::path&) override { return call("credentials.bind_run_store"); }
  Status attach_capture_coordinator(const std::shared_ptr<runtime::controller::ComputerUseManager>&) override {
    return call("credentials.attach_capture_coordinator");
  }
  Result<std::shared_ptr<runtime::controller::ChromeCredentialAuthority>> attach_chrome_authority() override {
    KELTO_TRY_STATUS(call("credentials.attach_chrome_authority"));
    return std::shared_ptr<runtime::controller::ChromeCredentialAuthority>();
  }
  Status initialize_credential_journals(const std::filesystem::path& app_state,
                                        const std::filesystem::path& exposure) override {
    return call("credentials.journals " + app_state.string() + " " + exposure.string(),
                "credentials.journals");
  }
  Status freeze_browser_checkpoint() override { return call("credentials.freeze"); }
  Status shutdown() override { return call("credentials.shutdown"); }
  Status signal_run_cancellation(const durable_run_store::cancellation::CancellationScope&) override {
    return call("credentials.signal_run_cancellation");
  }
  std::shared_ptr<CredentialSessionBroker> credential_sessions() override {
    return std::make_shared<Unavailable<CredentialSessionBroker>>();
  }

 private:
  Status call(const std::string& text, const std::string& key = {}) {
    f_.record->add(text);
    return f_.outcomes->outcome(key.empty() ? text : key);
  }
  Fakes f_;
};

class FakeSpeech final : public SessionSpeechManager {
 public:
  explicit FakeSpeech(Fakes fakes) : f_(std::move(fakes)) {}
  Status configure_macos_screenshots_with_capture_owner(
      const std::shared_ptr<runtime::controller::CaptureOwner>&) override {
    return ok();
  }
  Result<SpeechReceipt> request(const payload::SpeechCapture&) override { return fail("runtime_control_unavailable"); }
  Result<ScreenContextReceipt> screen_context_request(const payload::SpeechObservation&) override {
    return fail("runtime_control_unavailable");
  }
  Status shutdown() override {
    f_.record->add("speech.shutdown");
    if (f_.outcomes->during_speech_shutdown) f_.outcomes->during_speech_shutdown();
    return f_.outcomes->outcome("speech.shutdown");
  }

 private:
  Fakes f_;
};

class FakeTerminals final : public TerminalProcessManager {
 public:
  explicit FakeTerminals(Fakes fakes) : f_(std::move(fakes)) {}
  CommandPolicyRetirement retire_command_policy() override {
    f_.record->add("terminals.retire");
    return f_.outcomes->retirement;
  }
  Status cancel_all(std::uint32_t grace_ms) override {
    f_.record->add("terminals.cancel_all " + std::to_string(grace_ms));
    return f_.outcomes->outcome("terminals.cancel_all");
  }

 private:
  Fakes f_;
};

// One class for the managers whose only call is a stop.
class FakeStopper final : public CodeIntelligenceProcessManager,
                          public ChromeProcessManager,
                          public managed::GatewayListener {
 public:
  FakeStopper(Fakes fakes, std::string name) : f_(std::move(fakes)), name_(std::move(name)) {}
  Status stop_all() override { return call(); }
  Status shutdown() override { return call(); }
  Status stop() override { return call(); }
  Status start(std::string_view, std::string_view) override { return call(); }

 private:
  Status call() {
    f_.record->add(name_);
    return f_.outcomes->outcome(name_);
  }
  Fakes f_;
  std::string name_;
};

class FakeBrowserProcesses final : public BrowserProcessManager {
 public:
  FakeBrowserProcesses(Fakes fakes, const BrowserManagerStart& start) : f_(std::move(fakes)) {
    f_.record->add(std::string("browser.create full=") + (start.full_runtime ? "1" : "0"));
  }
  Status initialize_credential_history(const std::filesystem::path& dir) override {
    f_.record->add("browser.history " + dir.string());
    return f_.outcomes->outcome("browser.history");
  }
  Status shutdown() override {
    f_.record->add("browser.shutdown");
    return f_.outcomes->outcome("browser.shutdown");
  }
  Result<bool> credential_browser_recovery_pending(const credentials::CredentialOwner&) override {
    return fail("browser_runtime_unavailable");
  }
  Result<bool> credential_scripted_profile(std::string_view) override { return fail("browser_runtime_unavailable"); }

 private:
  Fakes f_;
};

class FakeManaged final : public Unavailable<ManagedServicesPort> {
 public:
  explicit FakeManaged(Fakes fakes) : f_(std::move(fakes)) {}
  void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec, bool own_session) override {
    f_.record->add("managed.record " + spec.session_id + (own_session ? " own" : " other"));
  }
  Status stop_service() override {
    f_.record->add("managed.stop");
    return f_.outcomes->outcome("managed.stop");
  }

 private:
  Fakes f_;
};

}  // namespace

FakeSessions::FakeSessions(Fakes fakes)
    : fakes_(std::move(fakes)),
      browser_task_policy(std::make_shared<Unavailable<BrowserTaskPolicy>>()),
      script_runtime_admitter(std::make_shared<Unavailable<ScriptRuntimeAdmitter>>()),
      managed([fakes = fakes_] { return std::make_shared<FakeManaged>(fakes); }) {}

std::shared_ptr<SessionCredentialBroker> FakeSessions::credential_broker(std::string_view) {
  return std::make_shared<FakeCredentials>(fakes_);
}

std::shared_ptr<TerminalProcessManager> FakeSessions::terminals(const std::shared_ptr<SessionCredentialBroker>&) {
  return std::make_shared<FakeTerminals>(fakes_);
}

std::shared_ptr<SessionSpeechManager> FakeSessions::speech() { return std::make_shared<FakeSpeech>(fakes_); }

std::shared_ptr<CodeIntelligenceProcessManager> FakeSessions::code_intelligence() {
  return std::make_shared<FakeStopper>(fakes_, "code.stop_all");
}

std::shared_ptr<ChromeProcessManager> FakeSessions::chrome(const std::shared_ptr<SharedEnvironment>&) {
  return std::make_shared<FakeStopper>(fakes_, "chrome.shutdown");
}

std::shared_ptr<managed::GatewayListener> FakeSessions::gateway_listener() {
  return std::make_shared<FakeStopper>(fakes_, "gateway.stop");
}

FamilyServices FakeSessions::family_services(const FamilySessionStart& start) {
  FamilyServices services = UnavailableSessions::family_services(start);
  services.managed = managed();
  return services;
}

std::shared_ptr<BrowserProcessManager> FakeSessions::browser_processes(const BrowserManagerStart& start) {
  return std::make_shared<FakeBrowserProcesses>(fakes_, start);
}

FamilyHandlers FakeSessions::family_handlers(BridgeInner& session) {
  FamilyHandlers handlers = UnavailableSessions::family_handlers(session);
  if (adjust_handlers) adjust_handlers(handlers);
  return handlers;
}

}  // namespace kelto::runtime_control::testing
