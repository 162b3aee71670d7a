#pragma once

// The checks of a managed start request before anything is launched: the
// executable, arguments, plain and secret environment, endpoint, GPU device
// and log path; the desktop variables a child may inherit; whether a
// loopback endpoint already answers; and whether a backend start carries the
// session's connector-widget hand-off. Every code is the speech-to-text form
// ("managed_stt_...") that the launch maps to the requesting kind's family.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"

namespace kelto::runtime_control::managed {
class ConnectorWidgetRecipients;
}

namespace kelto::runtime_control::managed::validation {

// The upper-cased name contains TOKEN, SECRET, PASSWORD, PRIVATE_KEY,
// API_KEY, CREDENTIAL, ENROLLMENT or AUTH.
[[nodiscard]] bool is_sensitive_name(std::string_view name) noexcept;

// The sensitive names a kind may still pass in its plain environment.
[[nodiscard]] std::span<const std::string_view> plain_allow_list(ServiceKind kind) noexcept;

struct StartRequestShape {
  std::string_view executable;
  std::span<const std::string> args;
  const StringMap& env;
  std::string_view endpoint;
  std::string_view gpu_device;
  std::string_view log_path;
};

// In this order, the first failure answering: executable, arguments, plain
// environment, endpoint, GPU device (only with `check_gpu_device`), log path.
// With `logs_root`, the log must also lie inside that directory once
// resolved, links included.
[[nodiscard]] Status validate_start_request_with_allowlist(
    const StartRequestShape& request, bool check_gpu_device, std::span<const std::string_view> allow_list,
    const std::optional<std::filesystem::path>& logs_root);

[[nodiscard]] Status validate_secret_environment(ServiceKind kind, const SecretStringMap& secret_env);

// An "http" URL on 127.0.0.1, localhost or [::1] with an explicit port
// other than 80; the port when it is.
[[nodiscard]] std::optional<std::uint16_t> loopback_endpoint_port(std::string_view endpoint);

// True when the endpoint answers a TCP connection within 150 ms, and also
// when it is no explicit-port loopback HTTP URL.
[[nodiscard]] bool endpoint_is_occupied(std::string_view endpoint);

// The desktop's variables a managed child inherits, in their order.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> safe_parent_environment(const Environment& desktop);

// Nothing when the secret environment asks for no connector-widget
// hand-off; the recipient value of the widget backend binding when it does
// and everything matches; else "managed_stt_environment_invalid".
[[nodiscard]] Result<std::optional<std::string>> validate_connector_widget_source_handoff(
    const SessionContext& session, ConnectorWidgetRecipients& widgets, ServiceKind kind,
    const SecretStringMap& secret_env, std::string_view executable, std::span<const std::string> args,
    const StringMap& env, std::string_view endpoint);

}  // namespace kelto::runtime_control::managed::validation
