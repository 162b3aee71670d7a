// The reply lines built from the managers' answers, checked byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "runtime/channel/families/local_tools/local_tool_replies.hpp"

namespace kelto::runtime_control {
namespace {

std::string line(const WireResponse& response) { return response.json(); }

TerminalWireResult result(std::string session, std::uint64_t sequence) {
  TerminalWireResult r;
  r.session_id = std::move(session);
  r.sequence = sequence;
  return r;
}

TEST(LocalToolReplies, TerminalReplies) {
  TerminalWireResult exited = result("s1", 4);
  exited.exit_code = 0;
  exited.stdout_text = "done\n";
  exited.terminal_status = "exited";
  exited.session_closed = true;
  TerminalWireResult running = result("s2", 1);
  running.stdout_text = "bad \xff byte";
  const struct {
    const char* name;
    WireResponse response;
    const char* expected;
  } rows[] = {
      {"result", terminal_result_response(exited),
       R"({"kind":"terminal","status":"ok","session_id":"s1","exit_code":0,"stdout":"done\n","stderr":"",)"
       R"("terminal_status":"exited","output_truncated":false,"sequence":4,"session_closed":true,)"
       R"("terminal_restarted":false})"},
      {"failure", terminal_result_response(terminal_failure("missing_session")),
       R"({"kind":"terminal","status":"error","stdout":"","stderr":"","output_truncated":false,)"
       R"("session_closed":false,"terminal_restarted":false,"error_code":"missing_session"})"},
      {"retained status failure", terminal_outcome_response(terminal_failure("terminal_status_unavailable", true)),
       R"({"kind":"terminal","status":"error","command_retained":true,"stdout":"","stderr":"",)"
       R"("output_truncated":false,"session_closed":false,"terminal_restarted":false,)"
       R"("error_code":"terminal_status_unavailable"})"},
      // Output that is not UTF-8 still makes a JSON line.
      {"outcome with findings",
       terminal_outcome_response(TerminalOutcome{running, {{"destination_denied", "example.com:443"}}}),
       R"({"kind":"terminal","status":"ok","session_id":"s2","stdout":"bad )"
       "\xEF\xBF\xBD"
       R"( byte","stderr":"","output_truncated":false,"sequence":1,"session_closed":false,)"
       R"("terminal_restarted":false,"network_findings":[{"code":"destination_denied","message":"example.com:443"}]})"},
      {"run cancelled", terminal_results_response(std::vector{result("a", 2), exited}, "run-1", "user stop"),
       R"({"kind":"terminal","status":"ok","run_id":"run-1","reason":"user stop","stdout":"","stderr":"",)"
       R"("output_truncated":false,"session_closed":true,"terminal_restarted":false,"sessions":[)"
       R"({"session_id":"a","exit_code":null,"stdout":"","stderr":"","output_truncated":false,"sequence":2,)"
       R"("session_closed":false,"terminal_restarted":false},)"
       R"({"session_id":"s1","exit_code":0,"stdout":"done\n","stderr":"","terminal_status":"exited",)"
       R"("output_truncated":false,"sequence":4,"session_closed":true,"terminal_restarted":false}]})"},
      {"run cancellation failed", terminal_results_response(terminal_failure("terminal_stop_failed"), "run-1", ""),
       R"({"kind":"terminal","status":"error","run_id":"run-1","reason":"","stdout":"","stderr":"",)"
       R"("output_truncated":false,"session_closed":false,"terminal_restarted":false,)"
       R"("error_code":"terminal_stop_failed"})"},
      {"nothing to cancel", terminal_results_response(std::vector<TerminalWireResult>{}, std::nullopt, "quit"),
       R"({"kind":"terminal","status":"ok","reason":"quit","stdout":"","stderr":"","output_truncated":false,)"
       R"("session_closed":false,"terminal_restarted":false})"},
  };
  for (const auto& row : rows) EXPECT_EQ(line(row.response), row.expected) << row.name;
}

TEST(LocalToolReplies, CodeAndBrowserReplies) {
  CodeResult code{.session_id = "c1", .stdout_bytes = std::string("\x00\xff", 2), .stderr_bytes = "ab",
                  .running = false, .exit_code = 3, .output_truncated = true};
  ChromeLaunchResult started{.executable = "/usr/bin/chromium", .url = "about:blank", .launch_mode = "window",
                             .running = true, .pid = 42, .exit_code = std::nullopt};
  ChromeLaunchResult exited = started;
  exited.running = false;
  exited.exit_code = 3;
  HostRegistration ready{.reason_code = "chrome_native_host_ready", .configured = true,
                         .native_host_name = "com.example.host", .extension_id = "ext",
                         .web_store_url = std::nullopt, .targets = {"/a"}};
  const struct {
    const char* name;
    WireResponse response;
    const char* expected;
  } rows[] = {
      {"code", code_result_response(code),
       R"({"kind":"code","status":"ok","session_id":"c1","data_base64":"AP8=","stderr_base64":"YWI=",)"
       R"("running":false,"exit_code":3,"output_truncated":true})"},
      {"code failure", code_result_response(fail("code_intelligence_session_missing")),
       R"({"kind":"code","status":"error","session_id":"","data_base64":"","stderr_base64":"","running":false,)"
       R"("output_truncated":false,"error_code":"code_intelligence_session_missing"})"},
      {"stop all", code_status_response(ok()),
       R"({"kind":"code","status":"ok","session_id":"","data_base64":"","stderr_base64":"","running":false,)"
       R"("output_truncated":false})"},
      {"browser running", chrome_result_response(started),
       R"({"kind":"chrome","status":"started","reason_code":"chrome_browser_launch_started","pid":42,)"
       R"("executable":"/usr/bin/chromium","url":"about:blank","launch_mode":"window"})"},
      {"browser exited", chrome_result_response(exited),
       R"({"kind":"chrome","status":"exited","reason_code":"chrome_browser_launch_exited_early","pid":42,)"
       R"("exit_code":3,"executable":"/usr/bin/chromium","url":"about:blank","launch_mode":"window"})"},
      {"browser refused", chrome_result_response(fail("chrome_browser_executable_invalid")),
       R"({"kind":"chrome","status":"error","reason_code":"chrome_browser_executable_invalid","executable":"",)"
       R"("url":"","launch_mode":""})"},
      {"native host", chrome_native_result_response(ready),
       R"({"kind":"chrome_native_host","status":"ok","reason_code":"chrome_native_host_ready","configured":true,)"
       R"("native_host_name":"com.example.host","extension_id":"ext","targets":["/a"]})"},
      {"native host failed", chrome_native_result_response(fail("runtime_control_unavailable")),
       R"({"kind":"chrome_native_host","status":"error","reason_code":"runtime_control_unavailable",)"
       R"("configured":false,"native_host_name":"","extension_id":"","targets":[]})"},
      {"import helper", import_helper_result_response(ready),
       R"({"kind":"browser_import_helper_host","status":"ok","reason_code":"chrome_native_host_ready",)"
       R"("configured":true,"native_host_name":"com.example.host","extension_id":"ext","targets":["/a"]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(line(row.response), row.expected) << row.name;

  ready.web_store_url = "https://store.example/ext";
  EXPECT_NE(line(chrome_native_result_response(ready)).find(R"("web_store_url":"https://store.example/ext")"),
            std::string::npos);
  EXPECT_EQ(line(import_helper_result_response(ready)).find("web_store_url"), std::string::npos);
}

TEST(LocalToolReplies, ReplyTextReplacesEachUndecodableByte) {
  EXPECT_EQ(reply_text("plain é"), "plain é");
  EXPECT_EQ(reply_text("a\xc3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(reply_text("\xff\xfe"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  // An overlong form is not UTF-8 either.
  EXPECT_EQ(reply_text("\xc0\xaf"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelto::runtime_control
