#include "main/startup/startup.hpp"

#include "kelto_platform/termination_signals.hpp"
#include "launch/desktop_folders.hpp"
#include "launch/shutdown_diagnostics.hpp"
#include "main/window/app_menu.hpp"
#include "main/commands/chrome_commands.hpp"
#include "main/commands/credential_commands.hpp"
#include "main/commands/person_commands.hpp"
#include "main/context/app_context.hpp"
#include "main/integration/native_desktop_background.hpp"
#include "main/window/native_quit_guard.hpp"
#include "main/window/native_window_placement.hpp"
#include "main/startup/renderer_bootstrap.hpp"
#include "main/window/renderer_navigation.hpp"
#include "main/window/shell_events.hpp"
#include "main/startup/source_launch_owner.hpp"

namespace kelto::startup {

namespace {

void setup_failure(Desktop& desktop, shell::Shell& app, StartupStage stage, std::string_view error) {
  desktop.diagnostics().failure(stage, error);
  if (auto main = app.window("main")) (void)main->hide();
  if (desktop.controller) {
    if (auto stopped = desktop.controller->stop(desktop.options.runtime_grace); !stopped) {
      desktop.print(shutdown_diagnostics::runtime_cleanup_line(stopped.error().code()));
    }
  }
  app.exit(1);
}

std::vector<std::string> deep_link_schemes(const shell::AppContext& context) {
  std::vector<std::string> schemes;
  auto it = context.config.plugins.find("deep-link");
  if (it == context.config.plugins.end()) return schemes;
  auto parsed = json::parse(it->second);
  if (!parsed) return schemes;
  const auto* desktop = parsed->find("desktop");
  const auto* list = desktop != nullptr ? desktop->find("schemes") : nullptr;
  if (list == nullptr || !list->is_array()) return schemes;
  for (const auto& s : list->as_array()) {
    if (s.is_string()) schemes.push_back(s.as_string());
  }
  return schemes;
}

}  // namespace

std::optional<std::filesystem::path> notification_app_state_root(std::string_view identifier,
                                                                  const SharedEnvironment& env,
                                                                  RuntimeSubsystem& runtime) {
  if (auto dir = env.trimmed("KELTO_APP_STATE_DIR")) {
    return std::filesystem::path(*dir);
  }
  if (!app_context::is_development_identifier(identifier)) {
    return runtime.packaged_app_state_dir(env, "KELTO_PACKAGED_APP_STATE_DIR", "KELTO_APP_STATE_DIR");
  }
  auto root = runtime.source_desktop_app_state_root(env);
  if (!root) return std::nullopt;
  return *root;
}

Started<std::shared_ptr<Desktop>> resolve(std::shared_ptr<const shell::AppContext> context,
                                          bool development, DesktopProcess process,
                                          DesktopOptions options, Subsystems subsystems) {
  auto desktop = std::make_shared<Desktop>(std::move(subsystems));
  desktop->context = std::move(context);
  desktop->development = development;
  desktop->process = std::move(process);
  desktop->options = std::move(options);
  auto& runtime = *desktop->subsystems.runtime;

  desktop->app_state_root =
      notification_app_state_root(desktop->identifier(), desktop->env(), runtime);
  desktop->notifications = desktop->subsystems.notifications->from_app_state_root(desktop->app_state_root);

  auto metadata = desktop_release::resolved_desktop_release_metadata(*desktop->context);
  if (!metadata) {
    desktop->diagnostics().failure(StartupStage::native_configuration, metadata.error().code());
    return std::unexpected(Abort{"native_configuration_failed"});
  }
  desktop->metadata = *metadata;
  desktop->updater = desktop_release::kept_direct_updater_config(
      desktop_release::resolved_direct_updater_config(*desktop->context), desktop->metadata);

  if (auto digest = desktop_release::installed_manifest_digest()) {
    desktop->publish("KELTO_INSTALL_MANIFEST_SHA256", *digest);
  }
  if (desktop->metadata) {
    desktop->publish("KELTO_DESKTOP_DISTRIBUTION", desktop->metadata->distribution);
    desktop->publish("KELTO_DESKTOP_RELEASE_CHANNEL", desktop->metadata->channel);
    if (desktop->metadata->update_target) {
      desktop->publish("KELTO_DESKTOP_UPDATE_TARGET", *desktop->metadata->update_target);
    }
    desktop->publish("KELTO_DESKTOP_UPDATER_READY", desktop->updater ? "1" : "0");
  }

  desktop->viewer_store = desktop->subsystems.viewer->create_store();
  desktop->controller = runtime.create_controller(desktop->viewer_store, desktop->process.env);
  return desktop;
}

std::shared_ptr<dispatch::Registry> command_registry(const std::shared_ptr<Desktop>& desktop) {
  auto registry = std::make_shared<dispatch::Registry>();
  chrome_commands::register_bodies(*registry, desktop);
  credential_commands::register_bodies(*registry, desktop->subsystems.credential_editors);
  person_commands::register_bodies(*registry);
  return registry;
}

shell::ShellConfig configure(const std::shared_ptr<Desktop>& desktop,
                             std::shared_ptr<const dispatch::Registry> registry) {
  shell::ShellConfig config;
  auto d = desktop;
  if (!d->options.single_instance_dir.empty()) {
    config.single_instance = shell::SingleInstanceConfig{
        d->options.single_instance_dir,
        [d](shell::Shell& app, std::vector<std::string> args, std::string) {
          shell_events::second_launch(*d, app, args);
        }};
  }
  config.dialogs = true;
  config.deep_link_schemes = deep_link_schemes(*d->context);
  config.global_shortcut = [d](shell::Shell& app, const shell::Shortcut& shortcut,
                               shell::ShortcutState state) {
    shell_events::global_shortcut(*d, app, shortcut, state);
  };
  config.uri_schemes.emplace("viewer-file", [d](shell::Shell& app, const shell::SchemeRequest& request) {
    return d->subsystems.viewer->protocol_response(app, request);
  });
  config.menu = [](shell::Shell& app) {
    return app_menu::build_menu(app.context().package.name, std::nullopt);
  };
  config.menu_event = [d](shell::Shell& app, const shell::MenuEvent& event) {
    app_menu::handle_menu_event(app, event, [&] { shell_events::request_guarded_quit(*d, app); });
  };
  config.opener_opens_links = false;
  config.navigation = [](shell::Shell&, shell::Webview& webview, std::string_view url) {
    return renderer_navigation::navigation_allowed(webview.label(), url);
  };
  config.window_ready = [d](shell::Shell& app, shell::Window& window) {
    shell_events::window_ready(*d, app, window);
  };
  // The script carries tokens: it runs only where the navigation rule
  // confines the page to the application's own.
  config.init_scripts.push_back(shell::InitScript{
      renderer_bootstrap::render_desktop_runtime_env_script(d->updater, d->metadata, d->env(),
                                                            *d->subsystems.runtime),
      &renderer_bootstrap::applies});
  config.page_load = [d](shell::Shell& app, shell::Webview& webview, shell::PageLoad load) {
    shell_events::page_load(*d, app, webview, load);
  };
  config.window_event = [d](shell::Shell& app, shell::Window& window, const shell::WindowEvent& event) {
    shell_events::window_event(*d, app, window, event);
  };
  config.invoke = dispatch::invoke_handler(std::move(registry));
  config.states = [d](shell::ManagedStates& states) {
    auto env = d->env().snapshot();
    states.manage(std::make_shared<RuntimeControllerState>(RuntimeControllerState{d->controller}));
    states.manage(std::make_shared<NativeQuitGuardState>());
    states.manage(std::make_shared<PackagedStartupRetryGate>());
    states.manage(d->subsystems.browser_surface->create_state());
    states.manage(std::make_shared<SourceDesktopInstanceState>());
    states.manage(std::make_shared<AppRemovalState>(AppRemovalState{d->subsystems.runtime->create_removal_task()}));
    states.manage(std::make_shared<ConversationExportSessionState>());
    states.manage(std::make_shared<ViewerFileSessionState>(ViewerFileSessionState{d->viewer_store}));
    states.manage(std::make_shared<IosRelayPublicationState>());
    states.manage(d->subsystems.browser_surface->create_stream_carrier(
        renderer_bootstrap::renderer_backend_url(d->env())));
    states.manage(d->notifications);
    bool packaged = !d->development;
    desktop_folders::prepare_state_folder(env, packaged);
    states.manage(WindowPlacementState::load(desktop_folders::root(env, packaged, desktop_folders::Kind::state)));
    auto login = desktop_background::LoginSystem::from_process(env);
    states.manage(DesktopBackgroundState::load(desktop_folders::root(env, packaged, desktop_folders::Kind::config),
                                               true, std::move(login), d->process.args));
  };
  config.setup = [d](shell::Shell& app) { setup(*d, app); };
  return config;
}

shell::RunEventHandler run_event_handler(const std::shared_ptr<Desktop>& desktop) {
  return [d = desktop](shell::Shell& app, shell::RunEvent& event) { shell_events::run_event(*d, app, event); };
}

void exit_rejected_source_desktop_startup(Desktop& desktop, std::int32_t exit_code,
                                          std::string_view reason) {
  desktop.diagnostics().failure(StartupStage::native_source_admission, reason);
  (void)source_launch_owner::record_source_startup_failure();
  if (desktop.options.exit_now) desktop.options.exit_now(exit_code);
}

void setup(Desktop& desktop, shell::Shell& app) {
  auto& diagnostics = desktop.diagnostics();
  auto& runtime = *desktop.subsystems.runtime;
  diagnostics.starting(StartupStage::native_setup);

  std::weak_ptr<shell::Shell> handle = app.weak_from_this();
  Desktop* d = &desktop;
  if (auto installed = desktop.termination.install(app, [d, handle] {
        if (auto live = handle.lock()) shell_events::request_guarded_quit(*d, *live);
      });
      !installed) {
    return setup_failure(desktop, app, StartupStage::native_setup, installed.error().code());
  }
  if (auto handed = desktop.controller->set_app_handle(handle); !handed) {
    return setup_failure(desktop, app, StartupStage::native_setup, handed.error().code());
  }
  if (auto widgets = desktop.subsystems.connector_widgets->install(app, *desktop.controller); !widgets) {
    return setup_failure(desktop, app, StartupStage::native_setup, widgets.error().code());
  }
  if (desktop.updater) {
    std::optional<std::string_view> target;
    if (desktop.updater->update_target) target = *desktop.updater->update_target;
    if (auto added = app.add_updater(desktop.updater->public_key, target); !added) {
      return setup_failure(desktop, app, StartupStage::native_setup, added.error().code());
    }
  }

  diagnostics.starting(StartupStage::native_source_admission);
  bool ready = true;
  auto trimmed = trim_unicode_whitespace(desktop.identifier());
  if (trimmed && app_context::is_development_identifier(*trimmed)) {
    ready = runtime.source_frontend_is_ready();
  }
  if (auto refusal = runtime.source_desktop_startup_directive(desktop.identifier(), ready, app)) {
    exit_rejected_source_desktop_startup(desktop, refusal->exit_code, refusal->reason);
    return;
  }

  diagnostics.starting(StartupStage::native_window);
  if (auto window = runtime.create_deferred_source_desktop_window(app); !window) {
    return setup_failure(desktop, app, StartupStage::native_window, window.error().code());
  }
  runtime.set_packaged_macos_application_icon(app);
  if (auto state = app.states().get<NativeNotificationState>()) {
    desktop.subsystems.notifications->setup(app, *state);
  }

  diagnostics.starting(StartupStage::native_packaged_runtime);
  // The launch blocks (the archive digest, up to 180 s for the backend), so
  // it runs off the main thread; the receipt follows it, keeping the
  // stages in their order. A failed launch has been handled by then and
  // leaves the desktop running.
  runtime.launch_packaged_macos_runtime_for_setup(app, [d](const Status&) {
    auto& recorder = d->diagnostics();
    recorder.starting(StartupStage::native_startup_receipt);
    (void)source_launch_owner::record_source_startup();
    recorder.ready();
  });
}

Started<Outcome> run(const std::shared_ptr<Desktop>& desktop, const ShellFactory& factory) {
  auto config = configure(desktop, command_registry(desktop));
  auto built = factory(desktop->context, std::move(config));
  if (!built) {
    desktop->diagnostics().failure(StartupStage::native_shell_build, "");
    return std::unexpected(Abort{"error while building kelto desktop shell"});
  }
  if (built->forwarded) return Outcome{0, false};
  auto app = built->shell;
  desktop->subsystems.private_inference->install_tray(*app, desktop->controller);
  shell::Shell* target = app.get();
  auto handler = termination_signals::install([desktop, target](int) {
    shell_events::termination_signal(*desktop, *target);
  });
  if (!handler) {
    return std::unexpected(Abort{"failed to install desktop termination handler: " + handler.error().code()});
  }
  int status = built->run(run_event_handler(desktop));
  bool restart = built->restart_requested && built->restart_requested();
  // The handler goes before the shell it refers to.
  handler->reset();
  return Outcome{status, restart};
}

}  // namespace kelto::startup
