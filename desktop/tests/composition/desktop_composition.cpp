#include "desktop_composition.hpp"

#include "main/integration/unavailable_subsystems.hpp"
#include "runtime/channel/bridge/control_bridges.hpp"

namespace kelto::testing {

namespace {

template <class I>
std::shared_ptr<I> stand_in() {
  return std::make_shared<Unavailable<I>>();
}

}  // namespace

Subsystems unavailable_subsystems(startup_diagnostics::Recorder* recorder) {
  return Subsystems{
      .runtime = std::make_shared<Unavailable<RuntimeSubsystem>>(recorder),
      .viewer = stand_in<ViewerSubsystem>(),
      .notifications = stand_in<NotificationSubsystem>(),
      .browser_surface = stand_in<BrowserSurfaceSubsystem>(),
      .connector_widgets = stand_in<ConnectorWidgetLifecycle>(),
      .private_inference = stand_in<PrivateInferenceSubsystem>(),
      .session_ports = stand_in<SessionPorts>(),
      .credential_editors = stand_in<credential_commands::EditorServices>(),
      .workers =
          {
              .managed_lifetime = stand_in<ManagedLifetimeWorker>(),
              .system_proxy = stand_in<SystemProxyWorker>(),
              .command_network_dns = stand_in<CommandNetworkDnsWorker>(),
              .native_cli = stand_in<NativeCommandLine>(),
              .import_helper_host = stand_in<ImportHelperHost>(),
              .chrome_native_host = stand_in<ChromeNativeHost>(),
          },
  };
}

composition_root::Services stand_in_desktop(const std::shared_ptr<StandInServices>& services) {
  auto picks = composition_root::product();
  picks.session = session_services_of(services);
  picks.session.control_bridge = runtime_control::control_bridges(
      runtime_control::BridgeDependencies{.sessions = std::make_shared<composition_root::DesktopSessions>()});
  picks.vault = std::make_shared<AcceptingVaultBootstraps>();
  return picks;
}

}  // namespace kelto::testing
