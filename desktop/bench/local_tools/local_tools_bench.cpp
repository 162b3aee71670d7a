// What the local-tool family adds to one control request: N "terminal_status"
// requests with no wait on a shell whose command is still running, and N
// "code_read" requests with no time-out on a live language server, through
// the real listener and the desktop's own managers, beside N keep-awake
// status requests through the same listener as the floor.
//
//   kelto_local_tools_bench [N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "harness/control_harness.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "kelto_test_support/latency.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/code_intelligence/manager.hpp"
#include "runtime/terminal/manager/manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = kelto::runtime_control;
using kelto::testing::measure;

std::string text(const kelto::json::Value& reply, std::string_view key) {
  const kelto::json::Value* v = reply.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "";
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  kelto::testing::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "project");

  auto terminals =
      kelto::terminal::TerminalProcessManager::with_credentials(nullptr, std::make_shared<kelto::terminal::PlainShellCommand>());
  kelto::code_intelligence::ManagerOptions options;
  options.environment.set("HOME", (dir / "home").native());
  options.environment.set("KELTO_DATA_ROOT", (dir / "data").native());
  auto code = std::make_shared<kelto::code_intelligence::CodeIntelligenceManager>(std::move(options));
  rc::testing::ControlSession session{rc::testing::SessionOptions{
      .configure = [terminals, code](rc::BridgeInner& b) {
        b.session.terminals = kelto::Required<rc::TerminalProcessManager>(terminals);
        b.session.code_intelligence = kelto::Required<rc::CodeIntelligenceProcessManager>(code);
      }}};
  const std::string control(session.bridge().tokens.control.reveal());
  const std::string policy(session.gate().tokens.policy.reveal());

  const auto started = session.call(
      rc::Lane::runtime_control,
      session.request(control, "terminal_start",
                      R"("terminal_session_id":"bench","terminal_id":"t1","session_generation":1,)"
                      R"("command_id":"c1","command":"sleep 600","tty":true,"login":false,)"
                      R"("yield_time_ms":100,"shell":"bash")"));
  if (rc::testing::kind_of(started) != "terminal" || text(started, "status") != "ok") {
    std::fprintf(stderr, "the shell did not start: %s\n", text(started, "error_code").c_str());
    return 1;
  }
  const std::string status_request = session.request(
      control, "terminal_status", R"("terminal_session_id":"bench","command_id":"c1","yield_time_ms":0)");
  const std::string floor_request = session.request(policy, "power_keep_awake_status");

  const bool sandbox = static_cast<bool>(kelto::platform::SandboxRunner().availability());
  std::string read_request;
  if (sandbox) {
    const auto code_started = session.call(
        rc::Lane::runtime_control,
        session.request(control, "code_start",
                        std::string(R"("code_session_id":"bench","executable":")") + KELTO_TEST_LANGUAGE_SERVER +
                            R"(","args":[],"cwd":")" + (dir / "project").native() +
                            R"(","env":{},"sandbox":true)"));
    if (text(code_started, "status") != "ok") {
      std::fprintf(stderr, "the language server did not start: %s\n", text(code_started, "error_code").c_str());
      return 1;
    }
    read_request = session.request(control, "code_read", R"("code_session_id":"bench","timeout_ms":0)");
  }

  for (int i = 0; i < 50; ++i) {
    (void)session.call_text(rc::Lane::runtime_control, floor_request);
    (void)session.call_text(rc::Lane::runtime_control, status_request);
    if (sandbox) (void)session.call_text(rc::Lane::runtime_control, read_request);
  }

  bool failed = false;
  auto floor = measure(n, [&](int) { (void)session.call_text(rc::Lane::runtime_control, floor_request); });
  auto status = measure(n, [&](int) {
    auto reply = session.call(rc::Lane::runtime_control, status_request);
    if (text(reply, "status") != "ok") failed = true;
  });
  kelto::testing::Figures read{};
  if (sandbox) {
    read = measure(n, [&](int) {
      auto reply = session.call(rc::Lane::runtime_control, read_request);
      if (text(reply, "status") != "ok") failed = true;
    });
  }
  (void)terminals->cancel_all(2000);
  (void)code->stop_all();
  if (failed) {
    std::fprintf(stderr, "a measured request failed\n");
    return 1;
  }

  std::printf("requests: %d each\n", n);
  std::printf("keep-awake status (floor): p50 %7.1f us  p99 %7.1f us\n", floor.p50_us, floor.p99_us);
  std::printf("terminal_status, no wait : p50 %7.1f us  p99 %7.1f us\n", status.p50_us, status.p99_us);
  const double status_ratio = status.p50_us / floor.p50_us;
  kelto::bench::row("terminal_status, no wait (p50)", kelto::bench::microseconds(status.p50_us),
                    kelto::bench::microseconds(floor.p50_us), status_ratio, kelto::bench::at_most(status_ratio, 1.5));
  if (sandbox) {
    std::printf("code_read, no time-out   : p50 %7.1f us  p99 %7.1f us\n", read.p50_us, read.p99_us);
    const double read_ratio = read.p50_us / floor.p50_us;
    kelto::bench::row("code_read, no time-out (p50)", kelto::bench::microseconds(read.p50_us),
                      kelto::bench::microseconds(floor.p50_us), read_ratio, kelto::bench::at_most(read_ratio, 1.5));
  } else {
    std::printf("code_read: no kernel sandbox here, not measured\n");
  }
  return 0;
}
