// The control channel over real loopback sockets: framing, limits, the read
// deadline, back-pressure, lane admission, stop gating and payload refusals.

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "harness/control_harness.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "runtime/channel/protocol/diagnostics.hpp"

namespace kelto::runtime_control {
namespace {

using namespace std::chrono_literals;
using kelto::testing::LoopbackConnection;
using testing::ControlSession;
using testing::kind_of;
using testing::reason_of;

constexpr std::string_view kInvalid = "runtime_control_request_invalid";

std::string padded(std::string text, std::size_t size) {
  text.resize(size, ' ');  // JSON white space after the object
  return text;
}

class ControlChannelTest : public ::testing::Test {
 protected:
  ControlSession session;
  const SessionTokens& tokens() { return session.bridge().tokens; }
  std::string status_request() {
    return session.request(tokens().control.reveal(), "power_keep_awake_status");
  }
};

TEST_F(ControlChannelTest, OneRequestOneLine) {
  auto answer = session.call(Lane::runtime_control, status_request());
  EXPECT_EQ(kind_of(answer), "power_keep_awake");
  EXPECT_EQ(reason_of(answer), "power_keep_awake_idle");
}

TEST_F(ControlChannelTest, RequestSizeLimitsAtTheirBoundaries) {
  const std::string vault_read = session.request(tokens().vault_bootstrap_runtime.reveal(),
                                                 "vault_bootstrap_read", R"("item":"unseal_key")");
  const std::string backend =
      session.request(tokens().control.reveal(), "start_backend",
                      R"("executable":"/bin/true","args":[],"env":{},"endpoint":"http://127.0.0.1:9","log_path":"/tmp/x")");
  const std::string system_one = session.request(
      tokens().control.reveal(), "system_one_begin",
      R"("contract":"c","binding":null,"request_id":"r","qualification_id":"q","qualification_fingerprint":"f","timeout_ms":1,"request":{})");
  struct Case {
    Lane lane;
    std::string request;
    std::size_t size;
    bool too_large;
  } cases[] = {
      {Lane::vault_bootstrap, vault_read, 65536, false},
      {Lane::vault_bootstrap, vault_read, 65537, true},
      {Lane::runtime_control, status_request(), 65536, false},
      {Lane::runtime_control, backend, 65537, true},
      {Lane::runtime_control, system_one, 65537, false},
      {Lane::runtime_control, system_one, 4194304, false},
      {Lane::runtime_control, system_one, 4194305, true},
      {Lane::browser_control, session.request(tokens().browser.reveal(), "chrome_native_host_status"),
       4194305, true},
  };
  for (const auto& c : cases) {
    LoopbackConnection connection(session.port(c.lane));
    ASSERT_TRUE(connection.connected());
    const std::string bytes = padded(c.request, c.size);
    std::jthread sender([&] {
      connection.send(bytes);
      connection.shutdown_write();
    });
    auto line = connection.read_line();
    ASSERT_TRUE(line) << c.size;
    auto answer = *json::parse(*line);
    EXPECT_EQ(reason_of(answer) == "runtime_control_request_too_large", c.too_large)
        << c.size << " " << *line;
  }
}

TEST_F(ControlChannelTest, DeadlineRunsFromTheConnectionsStart) {
  const std::string request = status_request();
  // All of it within the deadline, in pieces: served.
  {
    LoopbackConnection connection(session.port(Lane::runtime_control));
    for (std::size_t i = 0; i < request.size(); i += 16) {
      connection.send(request.substr(i, 16));
      std::this_thread::sleep_for(20ms);
    }
    connection.shutdown_write();
    EXPECT_EQ(reason_of(*json::parse(*connection.read_line())), "power_keep_awake_idle");
  }
  // A peer that trickles past 5 s is refused, though every byte came soon
  // after the one before.
  LoopbackConnection connection(session.port(Lane::runtime_control));
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::string> line;
  for (std::size_t i = 0; i < request.size() && !line; ++i) {
    connection.send(request.substr(i, 1));
    pollfd p{connection.fd(), POLLIN, 0};
    if (::poll(&p, 1, 400) > 0) line = connection.read_line();
  }
  if (!line) line = connection.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(reason_of(*json::parse(*line)), kInvalid);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 12s);
}

TEST_F(ControlChannelTest, OnlyEndOfStreamEndsAnOrdinaryRequest) {
  LoopbackConnection connection(session.port(Lane::runtime_control));
  connection.send(status_request() + "\n");
  pollfd p{connection.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 300), 0) << "answered before the peer finished";
  connection.shutdown_write();
  EXPECT_EQ(reason_of(*json::parse(*connection.read_line())), "power_keep_awake_idle");
}

TEST_F(ControlChannelTest, MalformedRequestsAreRefusedWithoutEcho) {
  const std::string refusal = WireResponse::rejected(kInvalid).json();
  const std::string control = std::string(tokens().control.reveal());
  const std::string cases[] = {
      "",
      "{\"auth_token\":\"" + control + "\"",
      "[1,2]",
      status_request() + "x",
      status_request() + status_request(),
      session.request(control, "power_keep_awake_status", R"("extra":1)"),
      session.request(control, "power_keep_awake_release", R"("lease_id":"a","x":1)"),
      session.request(control, "power_keep_awake_acquire", R"("reason":0,"lease_ms":1000)"),
      session.request(control, "power_keep_awake_acquire", R"("reason":"agent_run","lease_ms":1000.0)"),
      session.request(control, "power_keep_awake_acquire", R"("reason":"Agent_run","lease_ms":1000)"),
      session.request(control, "notification_set_badge", R"("badge_count":4294967296)"),
      session.request(control, "notification_purge_activations", R"("notification_ids":["a",7])"),
      session.request(std::string(tokens().vault_bootstrap_runtime.reveal()), "vault_bootstrap_write",
                      R"("item":"unseal_key","value":"   ")"),
      session.request(std::string(tokens().vault_bootstrap_runtime.reveal()), "vault_bootstrap_write",
                      R"("item":"unseal_key","value":")" + std::string(4097, 'v') + "\""),
  };
  int index = 0;
  for (const auto& request : cases) {
    const Lane lane = request.find("vault_bootstrap") != std::string::npos ? Lane::vault_bootstrap
                                                                         : Lane::runtime_control;
    EXPECT_EQ(session.call_text(lane, request), refusal) << index;
    ++index;
  }
}

TEST_F(ControlChannelTest, PayloadShapesThatRead) {
  const std::string control = std::string(tokens().control.reveal());
  const std::string vault = std::string(tokens().vault_bootstrap_runtime.reveal());
  struct Case {
    Lane lane;
    std::string request;
    std::string reason;
  } cases[] = {
      {Lane::runtime_control,
       session.request(control, "power_keep_awake_acquire", R"("lease_ms":1000,"reason":{"goal_turn":{}})"),
       "power_keep_awake_active"},
      {Lane::runtime_control,
       session.request(control, "power_keep_awake_acquire", R"("reason":{"agent_run":null},"lease_ms":999)"),
       "power_keep_awake_request_invalid"},
      {Lane::runtime_control, session.request(control, "notification_clear_activations", R"("x":1)"),
       "native_notification_runtime_unavailable"},
      {Lane::runtime_control, session.request(control, "notification_set_badge", R"("badge_count":0,"note":1)"),
       "native_notification_runtime_unavailable"},
      {Lane::vault_bootstrap,
       session.request(vault, "vault_bootstrap_write",
                       R"("item":"unseal_key","value":")" + std::string(4096, 'v') + "\""),
       "vault_bootstrap_store_unavailable"},
      {Lane::vault_bootstrap, session.request(vault, "vault_bootstrap_read", R"("item":"Unseal_key")"),
       "vault_bootstrap_item_invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reason_of(session.call(c.lane, c.request)), c.reason) << c.request.substr(0, 200);
  }
}

TEST_F(ControlChannelTest, NestingLimit) {
  auto nested = [&](std::size_t depth) {
    // The request object is level 1; "pad" adds depth - 1 levels of arrays.
    std::string pad(depth - 1, '[');
    pad.append(depth - 1, ']');
    return session.request(tokens().control.reveal(), "status_backend", "\"receipt\":\"r\",\"pad\":" + pad);
  };
  EXPECT_EQ(reason_of(session.call(Lane::runtime_control, nested(127))), "runtime_control_unavailable");
  EXPECT_EQ(reason_of(session.call(Lane::runtime_control, nested(128))), kInvalid);
}

TEST_F(ControlChannelTest, PeerThatSendsNothing) {
  LoopbackConnection connection(session.port(Lane::runtime_control));
  connection.shutdown_write();
  EXPECT_EQ(reason_of(*json::parse(*connection.read_line())), kInvalid);
}

TEST_F(ControlChannelTest, NinthConnectionIsRefusedWithBackpressure) {
  std::vector<LoopbackConnection> slow;
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(session.port(Lane::runtime_control));
    slow.back().send("{");
  }
  std::this_thread::sleep_for(200ms);  // let the listener take all eight
  LoopbackConnection ninth(session.port(Lane::runtime_control));
  ninth.send(status_request());
  auto refused = ninth.read_line(3s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(reason_of(*json::parse(*refused)), "runtime_control_backpressure");
  // One of the eight finishes; the next connection is served.
  slow.front().shutdown_write();
  ASSERT_TRUE(slow.front().read_line());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reason_of(session.call(Lane::runtime_control, status_request())), "power_keep_awake_idle");
}

TEST_F(ControlChannelTest, LaneAdmissionByToken) {
  const auto& t = tokens();
  std::string control(t.control.reveal());
  std::string changed = control;
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  const std::string session_id = session.bridge().session_id;
  struct Case {
    std::string name;
    Lane lane;
    std::string token;
    std::string operation;
    std::string members;
    std::string reason;
  } cases[] = {
      {"control token", Lane::runtime_control, control, "power_keep_awake_status", "", "power_keep_awake_idle"},
      {"prefix of the control token", Lane::runtime_control, control.substr(0, 63), "power_keep_awake_status", "",
       "runtime_control_unauthorized"},
      {"last byte changed", Lane::runtime_control, changed, "power_keep_awake_status", "",
       "runtime_control_unauthorized"},
      {"policy token, keep-awake", Lane::runtime_control, std::string(t.policy.reveal()),
       "power_keep_awake_status", "", "power_keep_awake_idle"},
      {"policy token, managed start", Lane::runtime_control, std::string(t.policy.reveal()), "stt_inventory",
       "", "runtime_control_unauthorized"},
      {"browser token on lane 0", Lane::runtime_control, std::string(t.browser.reveal()),
       "power_keep_awake_status", "", "runtime_control_unauthorized"},
      {"control token on lane 2", Lane::browser_control, control, "chrome_native_host_status", "",
       "runtime_control_unauthorized"},
      {"browser token on lane 2", Lane::browser_control, std::string(t.browser.reveal()),
       "chrome_native_host_status", "", "runtime_control_unavailable"},
      {"bootstrap operation on lane 0", Lane::runtime_control, control, "vault_bootstrap_read",
       R"("item":"runtime_token")", "runtime_control_lane_mismatch"},
      {"keep-awake on lane 1", Lane::vault_bootstrap, std::string(t.vault_bootstrap_runtime.reveal()),
       "power_keep_awake_status", "", "runtime_control_lane_mismatch"},
      {"backend read token, runtime token", Lane::vault_bootstrap, std::string(t.vault_bootstrap_backend.reveal()),
       "vault_bootstrap_read", R"("item":"runtime_token")", "vault_bootstrap_store_unavailable"},
      {"backend read token, unseal key", Lane::vault_bootstrap, std::string(t.vault_bootstrap_backend.reveal()),
       "vault_bootstrap_read", R"("item":"unseal_key")", "runtime_control_unauthorized"},
      {"backend read token, write", Lane::vault_bootstrap, std::string(t.vault_bootstrap_backend.reveal()),
       "vault_bootstrap_write", R"("item":"runtime_token","value":"v")", "runtime_control_unauthorized"},
      {"runtime bootstrap token", Lane::vault_bootstrap, std::string(t.vault_bootstrap_runtime.reveal()),
       "vault_bootstrap_delete", R"("item":"unseal_key")", "vault_bootstrap_store_unavailable"},
      {"script token", Lane::runtime_control, std::string(t.script.reveal()), "script_runtime_admission", "",
       "script_runtime_backend_unavailable"},
      {"control token, script admission", Lane::runtime_control, control, "script_runtime_admission", "",
       "runtime_control_unauthorized"},
      {"inference token, speech lane", Lane::runtime_control, std::string(t.inference.reveal()),
       "mark_gpu_ready", R"("lane":"stt","receipt":"r")", "runtime_control_unauthorized"},
      {"inference token, main lane", Lane::runtime_control, std::string(t.inference.reveal()),
       "mark_gpu_ready", R"("lane":"main","receipt":"r")", "runtime_control_unavailable"},
      {"inference token, no lane", Lane::runtime_control, std::string(t.inference.reveal()), "mark_gpu_ready",
       R"("receipt":"r")", "runtime_control_unavailable"},
      {"terminal token, code operation", Lane::runtime_control, std::string(t.terminal.reveal()),
       "code_stop_all", "", "runtime_control_unauthorized"},
      // Admitted: stopping no code server answers a "code" reply, which has
      // no reason code.
      {"code token", Lane::runtime_control, std::string(t.code.reveal()), "code_stop_all", "", ""},
      {"viewer token", Lane::runtime_control, std::string(t.viewer.reveal()), "viewer_revoke_all", "",
       "runtime_control_unavailable"},
  };
  for (const auto& c : cases) {
    auto request = session.request(c.token, c.operation, c.members);
    EXPECT_EQ(reason_of(session.call(c.lane, request)), c.reason) << c.name;
  }
  // A correct token with another session's identifier.
  std::string other = status_request();
  other.replace(other.find(session_id), session_id.size(), "session-2");
  EXPECT_EQ(reason_of(session.call(Lane::runtime_control, other)), "runtime_control_session_mismatch");
}

TEST(ControlChannelStop, ShutdownExportKeepsOnlyTheRuntimeTokenRead) {
  ControlSession session;
  auto& bridge = session.bridge();
  const std::string vault(bridge.tokens.vault_bootstrap_runtime.reveal());
  const auto read = [&](std::string_view item) {
    return session.request(vault, "vault_bootstrap_read", std::string(R"("item":")") + std::string(item) + "\"");
  };
  bridge.auxiliary_lanes_open.store(true);
  bridge.stopping.store(true);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(reason_of(session.call(Lane::vault_bootstrap, read("runtime_token"))),
            "vault_bootstrap_store_unavailable");
  EXPECT_EQ(reason_of(session.call(Lane::vault_bootstrap, read("unseal_key"))), "runtime_control_unavailable");
  EXPECT_EQ(reason_of(session.call(Lane::browser_control,
                                   session.request(bridge.tokens.browser.reveal(), "chrome_native_host_status"))),
            "runtime_control_unavailable");
  // Lane 0 has left its loop; nothing answers there any more.
  EXPECT_EQ(session.call_text(Lane::runtime_control, session.request(bridge.tokens.control.reveal(),
                                                                     "power_keep_awake_status")),
            "");
  bridge.auxiliary_lanes_open.store(false);
  EXPECT_TRUE(session.stop());
}

TEST(ControlChannelStop, StoppingRefusesARequestInFlight) {
  ControlSession session;
  auto& bridge = session.bridge();
  LoopbackConnection connection(session.port(Lane::runtime_control));
  connection.send("{");
  std::this_thread::sleep_for(100ms);
  bridge.stopping.store(true);
  auto line = connection.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(reason_of(*json::parse(*line)), "runtime_control_unavailable");
  EXPECT_TRUE(session.stop());
}

class ThrowingFamily final : public testing::TestFamily {
 public:
  WireResponse serve(WireOperation, RequestContext) override { throw std::runtime_error("boom"); }
};

TEST(ControlChannelFailure, AConnectionThatFailsStopsEveryLane) {
  ControlSession session(
      {.handlers = [](FamilyHandlers& handlers) { handlers.durable = std::make_shared<ThrowingFamily>(); }});
  auto request = session.request(session.bridge().tokens.policy.reveal(), "scheduled_contract_capabilities");
  EXPECT_EQ(session.call_text(Lane::runtime_control, request), "");
  for (int i = 0; i < 200 && !session.bridge().stopping.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session.bridge().stopping.load());
  auto stopped = session.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "runtime_control_thread_failed");
}

}  // namespace
}  // namespace kelto::runtime_control
