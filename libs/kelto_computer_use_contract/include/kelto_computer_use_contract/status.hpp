#pragma once

// How the computer-use provider reports its readiness and how the broker
// reports a run's session. The helper writes the provider status and the
// provider reads it back, so its reader is as strict as every other contract
// reader; the session state and cursor snapshot only ever travel outwards.
// Records are written in declared order with absent optional values left out:
// null is never written.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

enum class ComputerOsPermission : std::uint8_t {
  accessibility,
  screen_recording,
  remote_desktop,
  screen_cast,
  linux_desktop_helper,
  linux_activity_sensor,
};

// The last value is the catch-all: a helper newer than this build may report
// states we do not know, and a permission in an unknown state must still be
// shown rather than make the whole status unreadable.
enum class ComputerSetupState : std::uint8_t {
  granted,
  needs_setup,
  needs_relogin,
  outdated,
  unavailable,
  in_progress,
  unrecognized,
};

enum class ComputerMonitorHealth : std::uint8_t { healthy, unavailable, disabled, exhausted };
enum class ComputerMonitorStartup : std::uint8_t { not_started, starting, settled };
enum class ComputerRecordingTargetScope : std::uint8_t { selected_window, primary_desktop };

namespace detail {
using computer_use::json_enum_accepts_empty_object;
// The six setup states a name can stand for; every other name is the
// catch-all. Kept apart so the names go through the shared enumeration
// reader rather than a second one.
enum class KnownSetupState : std::uint8_t {
  granted,
  needs_setup,
  needs_relogin,
  outdated,
  unavailable,
  in_progress,
};
}  // namespace detail

}  // namespace kelto::computer_use

namespace kelto::json {

template <>
inline constexpr auto enum_names<computer_use::ComputerOsPermission> = std::array<std::string_view, 6>{
    "accessibility",   "screen_recording",     "remote_desktop",
    "screen_cast",     "linux_desktop_helper", "linux_activity_sensor"};
template <>
inline constexpr auto enum_names<computer_use::ComputerSetupState> = std::array<std::string_view, 7>{
    "granted", "needs_setup", "needs_relogin", "outdated", "unavailable", "in_progress", "unrecognized"};
template <>
inline constexpr auto enum_names<computer_use::detail::KnownSetupState> = std::array<std::string_view, 6>{
    "granted", "needs_setup", "needs_relogin", "outdated", "unavailable", "in_progress"};
template <>
inline constexpr auto enum_names<computer_use::ComputerMonitorHealth> =
    std::array<std::string_view, 4>{"healthy", "unavailable", "disabled", "exhausted"};
template <>
inline constexpr auto enum_names<computer_use::ComputerMonitorStartup> =
    std::array<std::string_view, 3>{"not_started", "starting", "settled"};
template <>
inline constexpr auto enum_names<computer_use::ComputerRecordingTargetScope> =
    std::array<std::string_view, 2>{"selected_window", "primary_desktop"};

// Any well-formed name outside the six known states reads as "unrecognized";
// a value that is not a name at all is refused like any enumeration's.
template <>
struct Codec<computer_use::ComputerSetupState> {
  static Status read(Value& v, computer_use::ComputerSetupState& out) {
    computer_use::detail::KnownSetupState known{};
    auto status = Codec<computer_use::detail::KnownSetupState>::read(v, known);
    if (status) {
      out = static_cast<computer_use::ComputerSetupState>(known);
      return ok();
    }
    if (status.error() != "json_unknown_variant") return status;
    out = computer_use::ComputerSetupState::unrecognized;
    return ok();
  }
  static void write(std::string& out, computer_use::ComputerSetupState value) {
    append_string(out, enum_name(value));
  }
};

}  // namespace kelto::json

namespace kelto::computer_use {

struct ComputerMonitorDiagnostics {
  bool listen_access_confirmed = false;
  ComputerMonitorStartup startup_state{};
  ComputerMonitorHealth tap_health{};
  bool required_event_coverage = false;
  bool recovery_available = false;
  std::uint64_t recovery_generation = 0;

  static constexpr auto keys = json::keys(
      json::required("listen_access_confirmed", &ComputerMonitorDiagnostics::listen_access_confirmed),
      json::required("startup_state", &ComputerMonitorDiagnostics::startup_state),
      json::required("tap_health", &ComputerMonitorDiagnostics::tap_health),
      json::required("required_event_coverage", &ComputerMonitorDiagnostics::required_event_coverage),
      json::required("recovery_available", &ComputerMonitorDiagnostics::recovery_available),
      json::required("recovery_generation", &ComputerMonitorDiagnostics::recovery_generation));
  friend bool operator==(const ComputerMonitorDiagnostics&, const ComputerMonitorDiagnostics&) = default;
};

struct ComputerSetupItem {
  ComputerOsPermission permission{};
  ComputerSetupState state{};
  std::optional<std::string> reason_code;

  static constexpr auto keys =
      json::keys(json::required("permission", &ComputerSetupItem::permission),
                 json::required("state", &ComputerSetupItem::state),
                 json::nullable("reason_code", &ComputerSetupItem::reason_code, json::Emit::omit_when_absent));
  friend bool operator==(const ComputerSetupItem&, const ComputerSetupItem&) = default;
};

struct ComputerProviderStatus {
  std::optional<ComputerMonitorDiagnostics> monitor_diagnostics;
  std::string provider;
  bool ready = false;
  bool accessibility_granted = false;
  bool screen_recording_granted = false;
  bool input_monitor_available = false;
  std::optional<bool> remote_desktop_granted;
  std::optional<bool> screen_cast_granted;
  std::optional<bool> atspi_available;
  std::optional<std::string> reason_code;
  std::optional<std::vector<ComputerSetupItem>> os_permissions;

  static constexpr auto keys = json::keys(
      json::nullable("monitor_diagnostics", &ComputerProviderStatus::monitor_diagnostics,
                     json::Emit::omit_when_absent),
      json::required("provider", &ComputerProviderStatus::provider),
      json::required("ready", &ComputerProviderStatus::ready),
      json::required("accessibility_granted", &ComputerProviderStatus::accessibility_granted),
      json::required("screen_recording_granted", &ComputerProviderStatus::screen_recording_granted),
      json::required("input_monitor_available", &ComputerProviderStatus::input_monitor_available),
      json::nullable("remote_desktop_granted", &ComputerProviderStatus::remote_desktop_granted,
                     json::Emit::omit_when_absent),
      json::nullable("screen_cast_granted", &ComputerProviderStatus::screen_cast_granted,
                     json::Emit::omit_when_absent),
      json::nullable("atspi_available", &ComputerProviderStatus::atspi_available, json::Emit::omit_when_absent),
      json::nullable("reason_code", &ComputerProviderStatus::reason_code, json::Emit::omit_when_absent),
      json::nullable("os_permissions", &ComputerProviderStatus::os_permissions, json::Emit::omit_when_absent));
  friend bool operator==(const ComputerProviderStatus&, const ComputerProviderStatus&) = default;

  // Reads a status from the helper's answer: an object, strictly. Failures
  // are the shared reader's codes, which never carry the failing key.
  [[nodiscard]] static Result<ComputerProviderStatus> read(json::Value& value);
  [[nodiscard]] std::string write() const;
};

// Where the agent's cursor stands on the live preview. Written only; the
// live preview hands out whole copies of it.
struct ComputerCursorSnapshot {
  std::string tool_request_id;
  std::string request_id;
  std::string owner_id;
  std::string provider_state_id;
  std::uint64_t presentation_generation = 0;
  std::uint64_t sequence = 0;
  std::string preview_epoch;
  std::uint64_t geometry_generation = 0;
  std::uint32_t x_millionths = 0;
  std::uint32_t y_millionths = 0;

  static constexpr auto keys = json::keys(
      json::required("tool_request_id", &ComputerCursorSnapshot::tool_request_id),
      json::required("request_id", &ComputerCursorSnapshot::request_id),
      json::required("owner_id", &ComputerCursorSnapshot::owner_id),
      json::required("provider_state_id", &ComputerCursorSnapshot::provider_state_id),
      json::required("presentation_generation", &ComputerCursorSnapshot::presentation_generation),
      json::required("sequence", &ComputerCursorSnapshot::sequence),
      json::required("preview_epoch", &ComputerCursorSnapshot::preview_epoch),
      json::required("geometry_generation", &ComputerCursorSnapshot::geometry_generation),
      json::required("x_millionths", &ComputerCursorSnapshot::x_millionths),
      json::required("y_millionths", &ComputerCursorSnapshot::y_millionths));
  friend bool operator==(const ComputerCursorSnapshot&, const ComputerCursorSnapshot&) = default;
};

// The answer to "session_state". Written only.
struct ComputerSessionState {
  bool paused = false;
  std::optional<std::string> reason_code;
  std::optional<ComputerCursorSnapshot> cursor;

  static constexpr auto keys = json::keys(
      json::required("paused", &ComputerSessionState::paused),
      json::nullable("reason_code", &ComputerSessionState::reason_code, json::Emit::omit_when_absent),
      json::nullable("cursor", &ComputerSessionState::cursor, json::Emit::omit_when_absent));
  friend bool operator==(const ComputerSessionState&, const ComputerSessionState&) = default;

  [[nodiscard]] std::string write() const;
};

}  // namespace kelto::computer_use
