#pragma once

// The builders that turn a manager's answer into the one reply of a
// local-tool operation. Every text taken from a child process is made valid
// UTF-8 on the way (each undecodable byte becomes U+FFFD), so a reply is
// always a JSON line the runtime can read. The browser launch and the host
// registrations answer in the browser family's reply kinds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/browser/browser_responses.hpp"
#include "runtime/channel/families/local_tools/manager_values.hpp"
#include "runtime/channel/families/local_tools/terminal_responses.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// What a native-host registration reports about itself.
struct HostRegistration {
  std::string reason_code;
  bool configured{};
  std::string native_host_name;
  std::string extension_id;
  std::optional<std::string> web_store_url;
  std::vector<std::string> targets;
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
