// The web-UI command dispatcher's argument decoder: what a page sends with a
// command call, through the headless shell's invoke bridge with the real
// permission table and the record readers the desktop registers. The first
// byte picks the command, the rest is the call's JSON payload (or, when it is
// not JSON, its raw body). No body is registered, so a call whose arguments
// decode is answered as unavailable; every call is answered once, and a
// refusal is one JSON text.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_platform/headless_shell.hpp"
#include "main/commands/command_table.hpp"
#include "main/commands/dispatcher.hpp"
#include "main/commands/person_commands.hpp"
#include "main/context/app_context.hpp"
#include "main/integration/native_desktop_background.hpp"
#include "main/integration/services.hpp"
#include "main/window/app_menu.hpp"
#include "main/window/native_quit_guard.hpp"

namespace {

using namespace kelto;

constexpr std::string_view kPage = "kelto-app://localhost/index.html";

struct Bridge {
  std::shared_ptr<dispatch::Registry> registry = std::make_shared<dispatch::Registry>();
  std::shared_ptr<shell::HeadlessShell> shell;
  Bridge() {
    dispatch::add_record<QuitGuardLease>(*registry, "QuitGuardLease");
    dispatch::add_record<BackgroundPreferencesPatch>(*registry, "BackgroundPreferencesPatch");
    dispatch::add_record<AppMenuModel>(*registry, "AppMenuModel");
    dispatch::add_record<person_commands::PersonSignRequest>(*registry, "PersonSignRequest");
    auto context = app_context::build();
    if (!context) __builtin_trap();
    shell::ShellConfig config;
    config.invoke = [registry = registry](shell::Shell& app, shell::Call& call) {
      return dispatch::dispatch(registry, app, call);
    };
    config.states = [](shell::ManagedStates& states) {
      states.manage(std::make_shared<ConversationExportSessionState>());
      states.manage(std::make_shared<NativeQuitGuardState>());
    };
    auto built = shell::HeadlessShell::build(*context, std::move(config), {});
    if (!built) __builtin_trap();
    shell = built->shell;
    shell->start(nullptr);
    shell->pump();
  }
};

Bridge& bridge() {
  static Bridge* b = new Bridge();
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto commands = dispatch::commands();
  const auto& spec = commands[data[0] % commands.size()];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::variant<json::Value, shell::RawBody> payload = shell::RawBody{std::string(body)};
  if (auto value = json::parse(body)) payload = std::move(*value);

  Bridge& b = bridge();
  auto pending = b.shell->invoke("main", kPage, spec.name, std::move(payload));
  if (!b.shell->pump_until([&] { return pending->answer().has_value(); })) __builtin_trap();
  const auto answer = *pending->answer();
  if (answer.ok) __builtin_trap();  // no command has a body here
  if (!json::parse(answer.body)) __builtin_trap();
  return 0;
}
