#pragma once

// The person signing command: the page of the main or a chat window asks
// the running session to sign a person proof for one of its own requests
// to the local backend, so that the backend can tell the person's requests
// from the agent's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_platform/task_runtime.hpp"
#include "main/commands/dispatcher.hpp"

namespace kelto {
class RuntimeController;
}  // namespace kelto

namespace kelto::person_commands {

// The command's "request": the fields the proof covers, then the body of
// an approval resolution, given in full when there is one.
struct PersonSignRequest {
  std::string operation;
  std::string method;
  std::string path;
  std::string query;
  std::string body_sha256;
  std::optional<std::string> approval_body;
  static constexpr auto keys = json::keys(json::required("operation", &PersonSignRequest::operation),
                                          json::required("method", &PersonSignRequest::method),
                                          json::required("path", &PersonSignRequest::path),
                                          json::defaulted("query", &PersonSignRequest::query),
                                          json::required("bodySha256", &PersonSignRequest::body_sha256),
                                          json::nullable("approvalBody", &PersonSignRequest::approval_body));
};

// "main", or a chat window ("chat-" and more).
[[nodiscard]] bool signing_window(std::string_view label);

// The proof text, signed on the blocking pool of `tasks`, or the reason
// code.
[[nodiscard]] dispatch::Answer person_sign(std::string_view window_label, PersonSignRequest request,
                                           std::shared_ptr<RuntimeController> controller, tasks::TaskRuntime& tasks);

// Registers the request's reader and the command's body over the runtime
// controller of the shell's state.
void register_bodies(dispatch::Registry& registry);

}  // namespace kelto::person_commands
