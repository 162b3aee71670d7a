#pragma once

// The tests' own composition of a runtime session: every service slot filled
// with its Unavailable<I> stand-in, for a test to replace where it watches or
// drives a service. The family handlers are the desktop's own list
// (composition_root::family_handlers) over whatever the slots hold.

#include <memory>

#include "main/integration/session_root/session_root.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/controller/services.hpp"

namespace kelto::runtime_control::managed {
struct ManagedPorts;
}

namespace kelto::testing {

// The controller's view of a session's services.
[[nodiscard]] runtime::controller::RuntimeSessionServices unavailable_session_services();

// What a session's bridge creates and stops.
[[nodiscard]] runtime_control::SessionServices unavailable_bridge_services();

// The services of the families the channel serves itself.
[[nodiscard]] runtime_control::FamilyServices unavailable_family_services();

// A supervisor's ports: the stand-ins, except the gateway listener, which is
// the desktop's own loopback listener (the one every supervisor gets).
[[nodiscard]] runtime_control::managed::ManagedPorts managed_ports();

// A session factory that creates the stand-ins; a test derives from it and
// overrides what it needs.
class UnavailableSessions : public runtime_control::SessionFactory {
 public:
  std::shared_ptr<runtime_control::SessionCredentialBroker> credential_broker(std::string_view session_id) override;
  std::shared_ptr<runtime_control::TerminalProcessManager> terminals(
      const std::shared_ptr<runtime_control::SessionCredentialBroker>& credentials) override;
  void reconcile_task_cache_recovery() override {}
  std::shared_ptr<runtime_control::SessionSpeechManager> speech() override;
  std::shared_ptr<runtime_control::CodeIntelligenceProcessManager> code_intelligence() override;
  std::shared_ptr<runtime_control::ChromeProcessManager> chrome(const std::shared_ptr<SharedEnvironment>& desktop_environment) override;
  std::shared_ptr<runtime_control::managed::GatewayListener> gateway_listener() override;
  std::shared_ptr<runtime_control::BrowserTaskPolicy> browser_tasks() override;
  std::shared_ptr<runtime_control::ScriptRuntimeAdmitter> script_runtime() override;
  runtime_control::FamilyServices family_services(const runtime_control::FamilySessionStart& start) override;
  std::shared_ptr<runtime_control::BrowserProcessManager> browser_processes(
      const runtime_control::BrowserManagerStart& start) override;
  runtime_control::FamilyHandlers family_handlers(runtime_control::BridgeInner& session) override;
  void spawn_viewer_file_watch(const runtime_control::RuntimeControlBridge&) override {}
};

}  // namespace kelto::testing
