#include "main/commands/chrome_commands.hpp"

#include "main/window/app_menu.hpp"
#include "main/integration/child_process.hpp"
#include "main/integration/native_app_removal.hpp"
#include "main/integration/native_desktop_background.hpp"
#include "main/window/native_quit_guard.hpp"
#include "main/integration/platform_integration.hpp"
#include "main/window/shell_events.hpp"
#include "main/commands/startup_diagnostics_commands.hpp"

namespace kelto::chrome_commands {

namespace {

using dispatch::Answer;
using dispatch::CommandContext;

template <class T>
Answer record_answer(const Result<T>& result) {
  if (!result) return Answer::error(result.error().code());
  return Answer::json_text(json::write(*result));
}

Answer value_answer(const Result<json::Value>& result) {
  if (!result) return Answer::error(result.error().code());
  return Answer::value(*result);
}

Answer status_answer(const Status& status) {
  if (!status) return Answer::error(status.error().code());
  return Answer::null();
}

// Opens a folder with the system opener without waiting for it; the
// opener is reaped on the blocking pool, killed if it hangs.
bool open_folder(Desktop& desktop, shell::Shell& app, const std::filesystem::path& folder) {
  child_process::Options options;
  options.program = desktop.options.opener;
  options.args = {folder.string()};
  options.env = child_process::helper_environment(desktop.env().snapshot());
  auto pid = child_process::spawn(options);
  if (!pid) return false;
  pid_t child = *pid;
  (void)app.tasks().spawn_blocking([child] {
    return child_process::reap(child, std::chrono::seconds(30), std::chrono::milliseconds(50));
  });
  return true;
}

}  // namespace

void register_bodies(dispatch::Registry& registry, std::shared_ptr<Desktop> desktop) {
  dispatch::add_record<QuitGuardLease>(registry, "QuitGuardLease");
  dispatch::add_record<BackgroundPreferencesPatch>(registry, "BackgroundPreferencesPatch");
  dispatch::add_record<AppMenuModel>(registry, "AppMenuModel");

  (void)registry.add("copy_diagnostics_facts_command", [desktop](CommandContext& c) {
    const auto* installed = desktop->diagnostics().installed();
    auto env = desktop->env().snapshot();
    startup_diagnostics_commands::FactsInput input{desktop->context->config.version,
                                                   desktop->development, &env,
                                                   installed,
                                                   startup_diagnostics_commands::query_os_product_version()};
    return record_answer(startup_diagnostics_commands::copy_diagnostics_facts(c.window_label(), input));
  });

  (void)registry.add("open_logs_folder_command", [desktop](CommandContext& c) {
    shell::Shell& app = c.app();
    return record_answer(startup_diagnostics_commands::open_logs_folder(
        c.window_label(), desktop->diagnostics().installed(),
        [&](const std::filesystem::path& folder) { return open_folder(*desktop, app, folder); }));
  });

  (void)registry.add("request_desktop_shutdown_command", [](CommandContext& c) {
    c.app().exit(0);
    return Answer::null();
  });

  (void)registry.add("desktop_quit_guard_register_command", [](CommandContext& c) {
    return record_answer(c.state<NativeQuitGuardState>()->register_listener(c.window_label()));
  });

  (void)registry.add("desktop_quit_guard_unregister_command", [desktop](CommandContext& c) {
    auto lease = c.record<QuitGuardLease>("lease");
    if (!lease) return Answer::error(lease.error().code());
    auto absent = c.state<NativeQuitGuardState>()->unregister(c.window_label(), *lease);
    if (!absent) return Answer::error(absent.error().code());
    if (*absent) return status_answer(desktop->termination.decline(c.app()));
    return Answer::null();
  });

  (void)registry.add("desktop_quit_guard_cancel_command", [desktop](CommandContext& c) {
    auto lease = c.record<QuitGuardLease>("lease");
    if (!lease) return Answer::error(lease.error().code());
    auto valid = c.state<NativeQuitGuardState>()->validate_listener(c.window_label(), *lease);
    if (!valid) return Answer::error(valid.error().code());
    return status_answer(desktop->termination.decline(c.app()));
  });

  (void)registry.add("start_kelto_removal_command", [](CommandContext& c) {
    return value_answer(native_app_removal::start_command(c.app(), c.window_label(), *c.arg("choices")));
  });

  (void)registry.add("kelto_removal_status_command", [](CommandContext& c) {
    return value_answer(native_app_removal::status_command(c.app(), c.window_label()));
  });

  (void)registry.add("desktop_background_preferences_command", [](CommandContext& c) {
    return record_answer(native_desktop_background::preferences_command(
        c.window_label(), *c.state<DesktopBackgroundState>()));
  });

  (void)registry.add("desktop_set_background_preferences_command", [](CommandContext& c) {
    auto patch = c.record<BackgroundPreferencesPatch>("patch");
    if (!patch) return Answer::error(patch.error().code());
    return record_answer(native_desktop_background::set_preferences_command(
        c.window_label(), *c.state<DesktopBackgroundState>(), *patch));
  });

  (void)registry.add("open_os_settings_pane_command", [desktop](CommandContext& c) {
    platform_integration::Opener opener{desktop->options.opener,
                                        child_process::helper_environment(desktop->env().snapshot())};
    auto opened = platform_integration::open_os_settings_pane(
        c.text("pane"), platform_integration::settings_panes(), opener);
    if (!opened) return Answer::error(opened.error().code());
    return Answer::null();
  });

  (void)registry.add("screen_reader_status_command", [desktop](CommandContext& c) {
    auto probe = desktop->options.screen_reader;
    auto job = c.app().tasks().spawn_blocking([probe] { return probe ? probe->active() : false; });
    auto active = job.join();
    if (!active) return Answer::error("screen_reader_status_unavailable");
    json::Object answer;
    answer.push_back(json::Member{"active", json::Value(*active)});
    return Answer::value(json::Value(std::move(answer)));
  });

  (void)registry.add("app_menu_update_command", [](CommandContext& c) {
    auto model = c.record<AppMenuModel>("model");
    if (!model) return Answer::error(model.error().code());
    return value_answer(app_menu::update_command(c.app(), c.window_label(), std::move(*model)));
  });

  (void)registry.add("read_dropped_attachment_file_command", [desktop](CommandContext& c) {
    auto bytes = dropped_attachments::read_dropped_attachment_file(desktop->drops, c.text("path"),
                                                                   c.window_label());
    if (!bytes) return Answer::error(bytes.error().code());
    std::string out = "[";
    for (std::size_t i = 0; i < bytes->size(); ++i) {
      if (i > 0) out.push_back(',');
      out += std::to_string(static_cast<unsigned char>((*bytes)[i]));
    }
    out.push_back(']');
    return Answer::json_text(std::move(out));
  });

  (void)registry.add("read_packaged_runtime_status_command", [desktop](CommandContext&) {
    auto& runtime = *desktop->subsystems.runtime;
    auto& env = desktop->env();
    auto status = runtime.read_packaged_runtime_status(env, runtime.packaged_runtime_status_path(env));
    if (!status) return Answer::null();
    return Answer::value(json::Value(*status));
  });

  (void)registry.add("current_packaged_runtime_session_id_command", [desktop](CommandContext&) {
    auto session = desktop->env().trimmed("KELTO_PACKAGED_RUNTIME_SESSION_ID");
    if (!session) return Answer::null();
    return Answer::value(json::Value(*session));
  });

  (void)registry.add("retry_packaged_runtime_command", [desktop](CommandContext& c) {
    // Refused before anything runs when another window asks.
    if (c.window_label() != "main") return Answer::error("packaged_startup_retry_unavailable");
    shell::Shell* app = &c.app();
    auto expected = c.text("expectedSessionId");
    auto job = app->tasks().spawn_blocking([desktop, app, expected]() -> Status {
      return desktop->subsystems.runtime->retry_packaged_runtime(*app, "main", expected);
    });
    auto retried = job.join();
    if (!retried) return Answer::error("packaged_startup_retry_unconfirmed");
    return status_answer(*retried);
  });
}

}  // namespace kelto::chrome_commands
