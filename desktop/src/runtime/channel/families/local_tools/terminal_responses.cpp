#include "runtime/channel/families/local_tools/terminal_responses.hpp"

#include <utility>

namespace kelto::runtime_control {

TerminalResponse TerminalResponse::failed(std::string error_code, bool command_retained) {
  TerminalResponse response;
  response.status = "error";
  response.error_code = std::move(error_code);
  if (command_retained) response.command_retained = true;
  return response;
}

TerminalResponse TerminalResponse::of_sessions(std::vector<TerminalWireResult> sessions) {
  TerminalResponse response;
  response.status = "ok";
  for (const auto& session : sessions) {
    response.output_truncated = response.output_truncated || session.output_truncated;
    response.session_closed = response.session_closed || session.session_closed;
    response.terminal_restarted = response.terminal_restarted || session.terminal_restarted;
  }
  response.sessions = std::move(sessions);
  return response;
}

}  // namespace kelto::runtime_control
