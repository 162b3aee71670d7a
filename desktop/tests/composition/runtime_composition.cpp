#include "runtime_composition.hpp"

#include "runtime/channel/bridge/unavailable_session_services.hpp"
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"
#include "runtime/controller/unavailable_services.hpp"

namespace kelto::testing {

namespace rc = runtime_control;

namespace {

template <class I>
std::shared_ptr<I> stand_in() {
  return std::make_shared<Unavailable<I>>();
}

}  // namespace

runtime::controller::RuntimeSessionServices unavailable_session_services() {
  namespace controller = runtime::controller;
  return {
      .control_bridge = stand_in<controller::ControlBridgeFactory>(),
      .chrome_native = stand_in<controller::ChromeNativeMessaging>(),
      .agent_tools = stand_in<controller::PackagedAgentTools>(),
      .computer_use = stand_in<controller::ComputerUseServices>(),
      .browser_checkpoint = stand_in<controller::BrowserCheckpointClients>(),
  };
}

rc::SessionServices unavailable_bridge_services() {
  return {
      .credentials = stand_in<rc::SessionCredentialBroker>(),
      .speech = stand_in<rc::SessionSpeechManager>(),
      .terminals = stand_in<rc::TerminalProcessManager>(),
      .code_intelligence = stand_in<rc::CodeIntelligenceProcessManager>(),
      .chrome = stand_in<rc::ChromeProcessManager>(),
      .gateway_listener = stand_in<rc::managed::GatewayListener>(),
      .browser_tasks = stand_in<rc::BrowserTaskPolicy>(),
      .script_runtime = stand_in<rc::ScriptRuntimeAdmitter>(),
      .browser_processes = stand_in<rc::BrowserProcessManager>(),
  };
}

rc::FamilyServices unavailable_family_services() {
  return {
      .managed = stand_in<rc::ManagedServicesPort>(),
      .recording_audio = stand_in<rc::RecordingAudioService>(),
      .crypto_broker = stand_in<rc::CryptoBrokerFactory>(),
      .vault_bootstrap = stand_in<rc::VaultBootstrapBroker>(),
      .credential_sessions = stand_in<rc::CredentialSessionBroker>(),
      .terminal_launch = stand_in<rc::TerminalLaunchServices>(),
  };
}

rc::managed::ManagedPorts managed_ports() {
  namespace managed = rc::managed;
  return {
      .model_preparation = stand_in<managed::ModelPreparationService>(),
      .system_one = stand_in<managed::SystemOneActor>(),
      .source_digests = stand_in<managed::SourceDigests>(),
      .source_attestation = stand_in<managed::SourceBackendAttestor>(),
      .gateway_listener = managed::loopback_gateway_listener(),
      .browser = stand_in<managed::BrowserBackendHooks>(),
      .computer_use = stand_in<managed::ComputerUseBroker>(),
  };
}

std::shared_ptr<rc::SessionCredentialBroker> UnavailableSessions::credential_broker(std::string_view) {
  return stand_in<rc::SessionCredentialBroker>();
}

std::shared_ptr<rc::TerminalProcessManager> UnavailableSessions::terminals(
    const std::shared_ptr<rc::SessionCredentialBroker>&) {
  return stand_in<rc::TerminalProcessManager>();
}

std::shared_ptr<rc::SessionSpeechManager> UnavailableSessions::speech() { return stand_in<rc::SessionSpeechManager>(); }

std::shared_ptr<rc::CodeIntelligenceProcessManager> UnavailableSessions::code_intelligence() {
  return stand_in<rc::CodeIntelligenceProcessManager>();
}

std::shared_ptr<rc::ChromeProcessManager> UnavailableSessions::chrome(const std::shared_ptr<SharedEnvironment>&) { return stand_in<rc::ChromeProcessManager>(); }

std::shared_ptr<rc::managed::GatewayListener> UnavailableSessions::gateway_listener() {
  return stand_in<rc::managed::GatewayListener>();
}

std::shared_ptr<rc::BrowserTaskPolicy> UnavailableSessions::browser_tasks() { return stand_in<rc::BrowserTaskPolicy>(); }

std::shared_ptr<rc::ScriptRuntimeAdmitter> UnavailableSessions::script_runtime() {
  return stand_in<rc::ScriptRuntimeAdmitter>();
}

rc::FamilyServices UnavailableSessions::family_services(const rc::FamilySessionStart&) { return unavailable_family_services(); }

std::shared_ptr<rc::BrowserProcessManager> UnavailableSessions::browser_processes(const rc::BrowserManagerStart&) {
  return stand_in<rc::BrowserProcessManager>();
}

rc::FamilyHandlers UnavailableSessions::family_handlers(rc::BridgeInner& session) {
  return composition_root::family_handlers(session);
}

}  // namespace kelto::testing
