#include "runtime/channel/bridge/launcher_handoff.hpp"

#include <vector>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/managed/secret_handoff.hpp"

namespace kelto::runtime_control::launcher_handoff {

namespace {

namespace secret_handoff = managed::secret_handoff;

constexpr std::string_view kWidgetPrefix = "KELTO_CONNECTOR_WIDGET_";

bool widget_variable(std::string_view name) { return text::starts_with_ignoring_ascii_case(name, kWidgetPrefix); }

}  // namespace

runtime::controller::SecretHandoff prepare(BridgeInner& bridge, platform::SpawnOptions& command) {
  secret_handoff::HandoffMap handoff = secret_handoff::take_sensitive_environment(command.environment);
  // Only the two widget values the bridge adds itself reach the launcher.
  std::erase_if(handoff, [](const auto& entry) { return widget_variable(entry.first); });
  std::vector<std::string> widget_names;
  for (const auto& [name, value] : command.environment.entries()) {
    if (widget_variable(name)) widget_names.push_back(name);
  }
  for (const auto& name : widget_names) command.environment.remove(name);

  if (!bridge.stopping.load(std::memory_order_acquire)) {
    bool configured = false;
    if (auto binding = bridge.widget_backend_binding.lock(kWidgetBackendUnavailable)) {
      configured = static_cast<bool>(**binding);
    }
    if (configured) {
      if (auto installed = bridge.connector_widget_handoff.lock(kWidgetBackendUnavailable)) {
        if (const auto& widget = **installed) {
          handoff.insert_or_assign("KELTO_CONNECTOR_WIDGET_NATIVE_ENDPOINT", SecretString(widget->endpoint));
          handoff.insert_or_assign("KELTO_CONNECTOR_WIDGET_NATIVE_TOKEN", widget->token);
        }
      }
    }
  }
  command.environment.remove("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY");
  handoff.insert_or_assign("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY", bridge.worker_http_authority_key);

  secret_handoff::prepare_secret_handoff(command.environment, command.stdin_mode);

  runtime::controller::SecretHandoff out;
  out.reserve(handoff.size());
  for (auto& [name, value] : handoff) out.emplace_back(name, std::move(value));
  return out;
}

Status deliver(UniqueFd stdin_pipe, runtime::controller::SecretHandoff handoff) {
  secret_handoff::HandoffMap map;
  for (auto& [name, value] : handoff) map.insert_or_assign(std::move(name), std::move(value));
  handoff.clear();
  return secret_handoff::start_secret_handoff(std::move(stdin_pipe), std::move(map));
}

}  // namespace kelto::runtime_control::launcher_handoff
