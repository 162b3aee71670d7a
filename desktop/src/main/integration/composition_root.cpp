#include "main/integration/composition_root.hpp"

#include "kelto_core/shared_environment.hpp"
#include "launch/unavailable_services.hpp"
#include "launch/vault_bootstrap_services.hpp"
#include "main/integration/adapters.hpp"
#include "main/integration/controller_runtime.hpp"
#include "main/integration/native_app_removal.hpp"
#include "main/integration/session_root/session_root.hpp"
#include "main/integration/system_proxy_worker.hpp"
#include "main/integration/unavailable_subsystems.hpp"
#include "runtime/channel/bridge/control_bridges.hpp"
#include "runtime/controller/unavailable_services.hpp"
#include "runtime/terminal/agent_tools/agent_tools.hpp"

namespace kelto::composition_root {

namespace rc = runtime::controller;

namespace {

// The packaged runtime's search tool is checked against this build's lock;
// its Node runtime is not admitted by this build yet.
class PackagedTools final : public rc::PackagedAgentTools {
 public:
  Status prepare_packaged_agent_tools(const std::filesystem::path& root) override {
    return agent_tools::prepare_packaged_agent_tools(root);
  }
  Status prepare_packaged_node(const std::filesystem::path& root) override {
    return node_->prepare_packaged_node(root);
  }

 private:
  std::shared_ptr<rc::PackagedAgentTools> node_ = unavailable<rc::PackagedAgentTools>();
};

}  // namespace

Services product() {
  return Services{
      .session =
          {
              .control_bridge = runtime_control::control_bridges(
                  runtime_control::BridgeDependencies{.sessions = std::make_shared<DesktopSessions>()}),
              .chrome_native = unavailable<rc::ChromeNativeMessaging>(),
              .agent_tools = std::make_shared<PackagedTools>(),
              .computer_use = unavailable<rc::ComputerUseServices>(),
              .browser_checkpoint = unavailable<rc::BrowserCheckpointClients>(),
          },
      .vault = launch::native_vault_bootstraps(),
      .app_removal = native_app_removal::native_removal_tasks(),
      .viewer = unavailable<ViewerSubsystem>(),
      .notifications = unavailable<NotificationSubsystem>(),
      .browser_surface = unavailable<BrowserSurfaceSubsystem>(),
      .connector_widgets = unavailable<ConnectorWidgetLifecycle>(),
      .private_inference = unavailable<PrivateInferenceSubsystem>(),
      .session_ports = session_port_plan(),
      .credential_editors = unavailable<credential_commands::EditorServices>(),
      .managed_lifetime = managed_lifetime_worker(),
      .system_proxy = system_proxy_worker(),
      .command_network_dns = command_network_dns_worker(),
      .import_helper_host = unavailable<ImportHelperHost>(),
      .chrome_native_host = unavailable<ChromeNativeHost>(),
  };
}

Subsystems compose(Services services, const Environment& env, Reporting reporting) {
  // The command line has no shell to ask a migration's consent through.
  auto command_env = std::make_shared<SharedEnvironment>(env);
  auto command_vault = services.vault->for_launch(command_env, nullptr);
  auto command_line = native_command_line(native_cli::NativeCliServices{
      .env = std::move(command_env),
      .session_services = services.session,
      .vault = std::move(command_vault),
      .port_plan = {},
      .viewer_sessions = [viewer = services.viewer.shared()] { return viewer->create_store(); },
  });
  auto runtime = controller_runtime(ControllerRuntimeParts{
      .session_services = std::move(services.session),
      .vault = std::move(services.vault),
      .removal = std::move(services.app_removal),
      .recorder = reporting.recorder,
      .stderr_line = std::move(reporting.stderr_line),
      .backend_timeout = reporting.backend_timeout,
  });
  return Subsystems{
      .runtime = std::move(runtime),
      .viewer = std::move(services.viewer),
      .notifications = std::move(services.notifications),
      .browser_surface = std::move(services.browser_surface),
      .connector_widgets = std::move(services.connector_widgets),
      .private_inference = std::move(services.private_inference),
      .session_ports = std::move(services.session_ports),
      .credential_editors = std::move(services.credential_editors),
      .workers =
          {
              .managed_lifetime = std::move(services.managed_lifetime),
              .system_proxy = std::move(services.system_proxy),
              .command_network_dns = std::move(services.command_network_dns),
              .native_cli = std::move(command_line),
              .import_helper_host = std::move(services.import_helper_host),
              .chrome_native_host = std::move(services.chrome_native_host),
          },
  };
}

}  // namespace kelto::composition_root
