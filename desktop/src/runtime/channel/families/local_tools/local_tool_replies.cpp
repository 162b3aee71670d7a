#include "runtime/channel/families/local_tools/local_tool_replies.hpp"

#include <utility>

#include "kelto_core/utf8.hpp"
#include "runtime/credentials/command_network_tokens/base64.hpp"

namespace kelto::runtime_control {

namespace {

using credentials::command_network_tokens::base64_encode;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

TerminalWireResult sanitised(TerminalWireResult r) {
  r.stdout_text = reply_text(std::move(r.stdout_text));
  r.stderr_text = reply_text(std::move(r.stderr_text));
  r.session_id = reply_text(std::move(r.session_id));
  if (r.background_kind) r.background_kind = reply_text(std::move(*r.background_kind));
  if (r.terminal_status) r.terminal_status = reply_text(std::move(*r.terminal_status));
  return r;
}

TerminalResponse of_result(TerminalWireResult r) {
  r = sanitised(std::move(r));
  TerminalResponse response;
  response.status = "ok";
  response.session_id = std::move(r.session_id);
  response.exit_code = r.exit_code;
  response.shell_exit_code = r.shell_exit_code;
  response.background_kind = std::move(r.background_kind);
  response.stdout_text = std::move(r.stdout_text);
  response.stderr_text = std::move(r.stderr_text);
  response.terminal_status = std::move(r.terminal_status);
  response.output_truncated = r.output_truncated;
  response.sequence = r.sequence;
  response.session_closed = r.session_closed;
  response.terminal_restarted = r.terminal_restarted;
  return response;
}

TerminalResponse of_failure(const TerminalFailure& failure) {
  return TerminalResponse::failed(failure.reason_code, failure.command_retained);
}

template <class R>
R host_reply(Result<HostRegistration> result) {
  R response;
  if (!result) {
    response.status = "error";
    response.reason_code = result.error().code();
    return response;
  }
  response.status = "ok";
  response.reason_code = std::move(result->reason_code);
  response.configured = result->configured;
  response.native_host_name = std::move(result->native_host_name);
  response.extension_id = std::move(result->extension_id);
  response.targets = std::move(result->targets);
  if constexpr (requires { response.web_store_url; }) response.web_store_url = std::move(result->web_store_url);
  return response;
}

}  // namespace

std::string reply_text(std::string text) {
  if (utf8::valid(text)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto decoded = utf8::decode(text, i)) {
      out.append(text, i, decoded->length);
      i += decoded->length;
    } else {
      out.append(kReplacement);
      ++i;
    }
  }
  return out;
}

WireResponse terminal_result_response(TerminalAnswer<TerminalWireResult> result) {
  if (!result) return WireResponse::of(of_failure(result.error()));
  return WireResponse::of(of_result(std::move(*result)));
}

WireResponse terminal_outcome_response(TerminalAnswer<TerminalOutcome> outcome) {
  if (!outcome) return WireResponse::of(of_failure(outcome.error()));
  TerminalResponse response = of_result(std::move(outcome->result));
  for (auto& finding : outcome->findings) {
    response.network_findings.push_back(
        NetworkFinding{reply_text(std::move(finding.code)), reply_text(std::move(finding.message))});
  }
  return WireResponse::of(response);
}

WireResponse terminal_results_response(TerminalAnswer<std::vector<TerminalWireResult>> results,
                                       std::optional<std::string> run_id, std::optional<std::string> reason) {
  TerminalResponse response;
  if (results) {
    std::vector<TerminalWireResult> sessions;
    sessions.reserve(results->size());
    for (auto& r : *results) sessions.push_back(sanitised(std::move(r)));
    response = TerminalResponse::of_sessions(std::move(sessions));
  } else {
    response = of_failure(results.error());
  }
  if (run_id) response.run_id = reply_text(std::move(*run_id));
  if (reason) response.reason = reply_text(std::move(*reason));
  return WireResponse::of(response);
}

WireResponse code_result_response(Result<CodeResult> result) {
  CodeResponse response;
  if (!result) {
    response.status = "error";
    response.error_code = result.error().code();
    return WireResponse::of(response);
  }
  response.status = "ok";
  response.session_id = reply_text(std::move(result->session_id));
  response.data_base64 = base64_encode(result->stdout_bytes);
  response.stderr_base64 = base64_encode(result->stderr_bytes);
  response.running = result->running;
  response.exit_code = result->exit_code;
  response.output_truncated = result->output_truncated;
  return WireResponse::of(response);
}

WireResponse code_status_response(Status status) {
  CodeResponse response;
  response.status = status ? "ok" : "error";
  if (!status) response.error_code = status.error().code();
  return WireResponse::of(response);
}

WireResponse chrome_result_response(Result<ChromeLaunchResult> result) {
  ChromeResponse response;
  if (!result) {
    response.status = "error";
    response.reason_code = result.error().code();
    return WireResponse::of(response);
  }
  const bool exited = result->exit_code.has_value();
  response.status = exited ? "exited" : "started";
  response.reason_code = exited ? "chrome_browser_launch_exited_early" : "chrome_browser_launch_started";
  response.pid = result->pid;
  response.exit_code = result->exit_code;
  response.executable = reply_text(std::move(result->executable));
  response.url = reply_text(std::move(result->url));
  response.launch_mode = reply_text(std::move(result->launch_mode));
  return WireResponse::of(response);
}

WireResponse chrome_native_result_response(Result<HostRegistration> result) {
  return WireResponse::of(host_reply<ChromeNativeHostResponse>(std::move(result)));
}

WireResponse import_helper_result_response(Result<HostRegistration> result) {
  return WireResponse::of(host_reply<BrowserImportHelperHostResponse>(std::move(result)));
}

}  // namespace kelto::runtime_control
