// Language servers driven through the real control channel: a loopback
// client with the session's token starts a sandboxed server, writes a framed
// message, reads the answer and stops it; dropping the manager leaves no
// server.

#include <gtest/gtest.h>

#include "harness/control_harness.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/credentials/command_network_tokens/base64.hpp"
#include "server_fixture.hpp"

namespace kelto::code_intelligence {
namespace {

namespace fs = std::filesystem;
namespace rc = runtime_control;
using kelto::credentials::command_network_tokens::base64_decode;
using kelto::credentials::command_network_tokens::base64_encode;
using testing::framed;

struct ChannelServer {
  kelto::testing::TempDir dir;
  std::shared_ptr<CodeIntelligenceManager> manager;
  std::unique_ptr<rc::testing::ControlSession> session;

  ChannelServer() {
    fs::create_directories(dir / "project");
    ManagerOptions options;
    options.environment = testing::desktop_environment(dir.path());
    manager = std::make_shared<CodeIntelligenceManager>(std::move(options));
    session = std::make_unique<rc::testing::ControlSession>(rc::testing::SessionOptions{
        .configure = [m = manager](rc::BridgeInner& b) {
          b.session.code_intelligence = Required<rc::CodeIntelligenceProcessManager>(m);
        },
    });
  }

  json::Value call(std::string_view op, std::string_view members) {
    auto& s = *session;
    return s.call(rc::Lane::runtime_control, s.request(s.bridge().tokens.control.reveal(), op, members));
  }

  std::string start_members(std::string_view id, bool sandbox) const {
    return R"("code_session_id":")" + std::string(id) + R"(","executable":")" + KELTO_TEST_LANGUAGE_SERVER +
           R"(","args":[],"cwd":")" + (dir / "project").native() + R"(","env":{},"sandbox":)" +
           (sandbox ? "true" : "false");
  }
};

std::string field(const json::Value& reply, std::string_view key) {
  const json::Value* v = reply.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : "<none>";
}

TEST(CodeChannel, StartWriteReadAndStopReachASandboxedServer) {
  if (!platform::SandboxRunner().availability()) GTEST_SKIP() << "no kernel sandbox here";
  ChannelServer server;
  auto started = server.call("code_start", server.start_members("c1", true));
  ASSERT_EQ(rc::testing::kind_of(started), "code");
  ASSERT_EQ(field(started, "status"), "ok") << field(started, "error_code");
  EXPECT_EQ(started.find("running")->as_bool(), true);
  const pid_t group = *server.manager->process_group("c1");

  const std::string message = framed(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
  auto written = server.call("code_write", R"("code_session_id":"c1","data_base64":")" + base64_encode(message) + "\"");
  EXPECT_EQ(field(written, "status"), "ok") << field(written, "error_code");
  // Text that is not canonical Base64 never reaches the server.
  auto refused = server.call("code_write", R"("code_session_id":"c1","data_base64":"YWI")");
  EXPECT_EQ(field(refused, "error_code"), "code_intelligence_request_invalid");

  std::string echoed;
  for (int i = 0; i < 50 && echoed.size() < message.size(); ++i) {
    auto read = server.call("code_read", R"("code_session_id":"c1","timeout_ms":200)");
    ASSERT_EQ(field(read, "status"), "ok") << field(read, "error_code");
    echoed += base64_decode(field(read, "data_base64")).value_or("?");
  }
  EXPECT_EQ(echoed, message);

  auto stopped = server.call("code_stop", R"("code_session_id":"c1")");
  EXPECT_EQ(field(stopped, "status"), "ok") << field(stopped, "error_code");
  EXPECT_EQ(stopped.find("running")->as_bool(), false);
  EXPECT_FALSE(testing::group_alive(group));
  auto missing = server.call("code_read", R"("code_session_id":"c1","timeout_ms":0)");
  EXPECT_EQ(field(missing, "error_code"), "code_intelligence_session_missing");
}

TEST(CodeChannel, TheChannelRefusesAnUnsandboxedServerAndStopsTheRest) {
  ChannelServer server;
  auto unsandboxed = server.call("code_start", server.start_members("c1", false));
  EXPECT_EQ(field(unsandboxed, "error_code"), "code_intelligence_sandbox_unavailable");
  EXPECT_FALSE(server.manager->process_group("c1").has_value());

  // Started beside the channel, as the channel would with a sandbox.
  ASSERT_TRUE(server.manager->start(testing::server_request("c2", server.dir / "project")).has_value());
  const pid_t group = *server.manager->process_group("c2");
  auto all = server.call("code_stop_all", "");
  EXPECT_EQ(field(all, "status"), "ok");
  EXPECT_FALSE(testing::group_alive(group));
  ASSERT_TRUE(server.manager->start(testing::server_request("c3", server.dir / "project")).has_value());
  const pid_t last = *server.manager->process_group("c3");
  // The session gone and the manager with it, its servers are stopped.
  ASSERT_TRUE(server.session->stop().has_value());
  server.session.reset();
  server.manager.reset();
  EXPECT_FALSE(testing::group_alive(last));
}

}  // namespace
}  // namespace kelto::code_intelligence
