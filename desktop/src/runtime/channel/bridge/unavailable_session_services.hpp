#pragma once

// The stand-ins of a session's services while their subsystems are not
// wired, for the composition root and the tests' own composition. None has
// anything to start or stop, and each refuses with its subsystem's reason
// code for being unavailable.

#include "kelto_core/unavailable.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"
#include "runtime/channel/families/unavailable_services.hpp"

namespace kelto {

// The broker has no journals, runs or owners to look after: every request
// for its services is refused, and opening or closing it has nothing to do.
template <>
class Unavailable<runtime_control::SessionCredentialBroker> : public runtime_control::SessionCredentialBroker {
 public:
  Status bind_run_store(const std::filesystem::path&) override { return fail("credential_run_authority_unavailable"); }
  Status attach_capture_coordinator(const std::shared_ptr<runtime::controller::ComputerUseManager>&) override {
    return fail("credential_capture_unavailable");
  }
  Result<std::shared_ptr<runtime::controller::ChromeCredentialAuthority>> attach_chrome_authority() override {
    return fail("credential_chrome_authority_unavailable");
  }
  Status initialize_credential_journals(const std::filesystem::path&, const std::filesystem::path&) override {
    return ok();
  }
  Status freeze_browser_checkpoint() override { return ok(); }
  Status shutdown() override { return ok(); }
  Status signal_run_cancellation(const durable_run_store::cancellation::CancellationScope&) override {
    return fail("credential_owner_unavailable");
  }
  std::shared_ptr<runtime_control::CredentialSessionBroker> credential_sessions() override {
    return std::make_shared<Unavailable<runtime_control::CredentialSessionBroker>>();
  }
};

template <>
class Unavailable<runtime_control::SessionSpeechManager> final : public runtime_control::SessionSpeechManager {
 public:
  Status configure_macos_screenshots_with_capture_owner(
      const std::shared_ptr<runtime::controller::CaptureOwner>&) override {
    return fail("speech_capture_owner_unavailable");
  }
  Result<runtime_control::SpeechReceipt> request(const runtime_control::payload::SpeechCapture&) override {
    return refusal<SpeechService>();
  }
  Result<runtime_control::ScreenContextReceipt> screen_context_request(
      const runtime_control::payload::SpeechObservation&) override {
    return refusal<SpeechService>();
  }
  Status shutdown() override { return ok(); }
};

// No command runs, so there is no policy to retire and nothing to cancel.
template <>
class Unavailable<runtime_control::TerminalProcessManager> final : public runtime_control::TerminalProcessManager {
 public:
  runtime_control::CommandPolicyRetirement retire_command_policy() override {
    return runtime_control::CommandPolicyRetirement::done;
  }
  Status cancel_all(std::uint32_t grace_ms) override {
    if (grace_ms > 10'000) return fail("terminal_request_invalid");
    return ok();
  }
};

template <>
class Unavailable<runtime_control::CodeIntelligenceProcessManager> final
    : public runtime_control::CodeIntelligenceProcessManager {
 public:
  Status stop_all() override { return ok(); }
};

template <>
class Unavailable<runtime_control::ChromeProcessManager> final : public runtime_control::ChromeProcessManager {
 public:
  Status shutdown() override { return ok(); }
};

template <>
class Unavailable<runtime_control::BrowserProcessManager> final : public runtime_control::BrowserProcessManager {
 public:
  Status initialize_credential_history(const std::filesystem::path&) override { return ok(); }
  Status shutdown() override { return ok(); }
  // Without the browser host neither question can be answered.
  Result<bool> credential_browser_recovery_pending(const credentials::CredentialOwner&) override {
    return fail("browser_runtime_unavailable");
  }
  Result<bool> credential_scripted_profile(std::string_view) override { return fail("browser_runtime_unavailable"); }
};

// No browser task can be pending without the browser task policy.
template <>
class Unavailable<runtime_control::BrowserTaskPolicy> : public runtime_control::BrowserTaskPolicy {
 public:
  Status verify_source(runtime_control::BridgeInner&, const runtime_control::PendingTaskPreparation&) override {
    return fail("browser_runtime_unavailable");
  }
  std::optional<Result<runtime_control::BrowserSurfaceResponse>> task_surface_route(
      runtime_control::BridgeInner&, const runtime_control::BrowserSurfaceRequest&) override {
    return std::nullopt;
  }
};

template <>
class Unavailable<runtime_control::ScriptRuntimeAdmitter> final : public runtime_control::ScriptRuntimeAdmitter {
 public:
  Result<std::shared_ptr<runtime_control::ScriptRuntimeOwner>> admit(
      const runtime::controller::RuntimeLaunchSpec&) override {
    return refusal<ScriptRuntimeAdmitter>();
  }
};

}  // namespace kelto
