#pragma once

// The builders that turn a manager's answer into the one reply of a
// local-tool operation, and the reply kinds only the browser launch and the
// host registrations use. Every text taken from a child process is made
// valid UTF-8 on the way (each undecodable byte becomes U+FFFD), so a reply
// is always a JSON line the runtime can read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/manager_values.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// The answer of "chrome_launch".
struct ChromeResponse {
  static constexpr std::string_view kind = "chrome";

  std::string status;
  std::string reason_code;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::string executable;
  std::string url;
  std::string launch_mode;

  static constexpr auto keys = json::keys(
      json::required("status", &ChromeResponse::status), json::required("reason_code", &ChromeResponse::reason_code),
      json::nullable("pid", &ChromeResponse::pid, json::Emit::omit_when_absent),
      json::nullable("exit_code", &ChromeResponse::exit_code, json::Emit::omit_when_absent),
      json::required("executable", &ChromeResponse::executable), json::required("url", &ChromeResponse::url),
      json::required("launch_mode", &ChromeResponse::launch_mode));
};

// What a native-host registration reports about itself.
struct HostRegistration {
  std::string reason_code;
  bool configured{};
  std::string native_host_name;
  std::string extension_id;
  std::optional<std::string> web_store_url;
  std::vector<std::string> targets;
};

struct ChromeNativeHostResponse {
  static constexpr std::string_view kind = "chrome_native_host";

  std::string status;
  std::string reason_code;
  bool configured{};
  std::string native_host_name;
  std::string extension_id;
  std::optional<std::string> web_store_url;
  std::vector<std::string> targets;

  static constexpr auto keys = json::keys(
      json::required("status", &ChromeNativeHostResponse::status),
      json::required("reason_code", &ChromeNativeHostResponse::reason_code),
      json::required("configured", &ChromeNativeHostResponse::configured),
      json::required("native_host_name", &ChromeNativeHostResponse::native_host_name),
      json::required("extension_id", &ChromeNativeHostResponse::extension_id),
      json::nullable("web_store_url", &ChromeNativeHostResponse::web_store_url, json::Emit::omit_when_absent),
      json::required("targets", &ChromeNativeHostResponse::targets));
};

struct ImportHelperHostResponse {
  static constexpr std::string_view kind = "browser_import_helper_host";

  std::string status;
  std::string reason_code;
  bool configured{};
  std::string native_host_name;
  std::string extension_id;
  std::vector<std::string> targets;

  static constexpr auto keys =
      json::keys(json::required("status", &ImportHelperHostResponse::status),
                 json::required("reason_code", &ImportHelperHostResponse::reason_code),
                 json::required("configured", &ImportHelperHostResponse::configured),
                 json::required("native_host_name", &ImportHelperHostResponse::native_host_name),
                 json::required("extension_id", &ImportHelperHostResponse::extension_id),
                 json::required("targets", &ImportHelperHostResponse::targets));
};

// Text as it may be written into a reply: valid UTF-8, every byte that does
// not decode replaced by U+FFFD.
[[nodiscard]] std::string reply_text(std::string text);

[[nodiscard]] WireResponse terminal_result_response(TerminalAnswer<TerminalWireResult> result);
[[nodiscard]] WireResponse terminal_outcome_response(TerminalAnswer<TerminalOutcome> outcome);
[[nodiscard]] WireResponse terminal_results_response(TerminalAnswer<std::vector<TerminalWireResult>> results,
                                                     std::optional<std::string> run_id,
                                                     std::optional<std::string> reason);
[[nodiscard]] WireResponse code_result_response(Result<CodeResult> result);
// "code_stop_all" and "code_stop_workspace": no session, no output.
[[nodiscard]] WireResponse code_status_response(Status status);
[[nodiscard]] WireResponse chrome_result_response(Result<ChromeLaunchResult> result);
[[nodiscard]] WireResponse chrome_native_result_response(Result<HostRegistration> result);
[[nodiscard]] WireResponse import_helper_result_response(Result<HostRegistration> result);

}  // namespace kelto::runtime_control
