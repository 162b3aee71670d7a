#pragma once

// The composition root's per-session half: what each runtime session's
// control bridge is made of. For every service a session creates it picks
// the real implementation or Unavailable<I>, and it registers the handler of
// every family row. It builds without the shell, so that the channel's own
// tests compose their sessions with the same handler list as the desktop.

#include <memory>

#include "launch/vault_bootstrap_services.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::composition_root {

// The desktop's sessions. A test host derives from it to put its accepting
// stand-ins in place of a service.
class DesktopSessions : public runtime_control::SessionFactory {
 public:
  std::shared_ptr<runtime_control::SessionCredentialBroker> credential_broker(std::string_view session_id) override;
  std::shared_ptr<runtime_control::TerminalProcessManager> terminals(
      const std::shared_ptr<runtime_control::SessionCredentialBroker>& credentials) override;
  void reconcile_task_cache_recovery() override;
  std::shared_ptr<runtime_control::SessionSpeechManager> speech() override;
  std::shared_ptr<runtime_control::CodeIntelligenceProcessManager> code_intelligence() override;
  std::shared_ptr<runtime_control::ChromeProcessManager> chrome(
      const std::shared_ptr<SharedEnvironment>& desktop_environment) override;
  std::shared_ptr<runtime_control::managed::GatewayListener> gateway_listener() override;
  std::shared_ptr<runtime_control::BrowserTaskPolicy> browser_tasks() override;
  std::shared_ptr<runtime_control::ScriptRuntimeAdmitter> script_runtime() override;
  runtime_control::FamilyServices family_services(const runtime_control::FamilySessionStart& start) override;
  std::shared_ptr<runtime_control::BrowserProcessManager> browser_processes(
      const runtime_control::BrowserManagerStart& start) override;
  runtime_control::FamilyHandlers family_handlers(runtime_control::BridgeInner& session) override;
  void spawn_viewer_file_watch(const runtime_control::RuntimeControlBridge& bridge) override;

  // The secret-store bootstrap's backends and consent for a session: the
  // Secret Service or the owner-only files of the mode's state folder, over
  // the desktop's environment, asking through the shell's dialogs.
  [[nodiscard]] virtual launch::BootstrapServicesFor bootstrap_services(
      const runtime_control::FamilySessionStart& start);
  // How the session's credential broker reaches the secret store.
  [[nodiscard]] virtual credentials::CredentialBrokerOptions credential_broker_options(
      std::string_view session_id);
};

// The handler of every family row of a session, each over its own narrow
// context taken from the session's services. A family row without its line
// here does not compile.
[[nodiscard]] runtime_control::FamilyHandlers family_handlers(runtime_control::BridgeInner& session);

}  // namespace kelto::composition_root
