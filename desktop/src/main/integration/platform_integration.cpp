#include "main/integration/platform_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "kelto_core/files.hpp"
#include "main/integration/child_process.hpp"

namespace kelto::platform_integration {

namespace {

// Linux desktops grant these permissions per application, through portals
// asked at the moment of use, and have no settings section to send the
// person to: every pane is known and none can be opened.
constexpr std::array<SettingsPane, 3> kPanes = {{
    {"microphone", ""},
    {"accessibility", ""},
    {"screenRecording", ""},
}};

}  // namespace

const SettingsPaneTable& settings_panes() {
  static const SettingsPaneTable table{kPanes};
  return table;
}

Result<void> open_os_settings_pane(std::string_view pane, const SettingsPaneTable& table,
                                   const Opener& opener) {
  const SettingsPane* row = nullptr;
  for (const auto& p : table.panes) {
    if (p.argument == pane) row = &p;
  }
  if (row == nullptr) return fail(table.invalid);
  if (row->address.empty()) return fail(table.failed);
  child_process::Options options;
  options.program = opener.program;
  options.args = {std::string(row->address)};
  options.env = opener.env;
  options.deadline = opener.deadline;
  auto outcome = child_process::run(options);
  if (!outcome) {
    // The answer stays the table's text; what the system said goes to the log.
    std::string line = "WARN kelto_desktop::platform_integration: the system opener could not be started: ";
    line.append(std::strerror(child_process::last_spawn_error()));
    line.push_back('\n');
    (void)files::write_all(STDERR_FILENO, line);
    return fail(table.failed);
  }
  if (!outcome->succeeded()) return fail(table.failed);
  return {};
}

std::optional<std::filesystem::path> prepare_packaged_macos_icon(
    shell::Shell& app, const std::function<void(std::string_view)>& stderr_line) {
  auto resources = app.resource_dir();
  if (!resources) {
    stderr_line("KELTO macOS app bundle lookup failed: " + resources.error().code() + "\n");
    return std::nullopt;
  }
  auto contents = resources->parent_path();
  auto bundle = contents.parent_path();
  if (contents.empty() || contents == *resources || bundle.empty() || bundle == contents) {
    stderr_line(
        "KELTO macOS app bundle lookup failed: macOS app bundle could not be resolved from its "
        "resource directory\n");
    return std::nullopt;
  }
  struct stat st {};
  if (::stat(bundle.c_str(), &st) != 0) {
    stderr_line("KELTO macOS app bundle is missing: " + bundle.string() + "\n");
    return std::nullopt;
  }
  if (!app.on_main_thread()) {
    stderr_line("KELTO macOS icon could not be set outside the main thread\n");
    return std::nullopt;
  }
  return bundle;
}

}  // namespace kelto::platform_integration
