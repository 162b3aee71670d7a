#include "runtime/lifetime/gateway_listener/gateway_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "gateway_peers.hpp"
#include "kelto_core/json.hpp"
#include "runtime/lifetime/gateway_listener/frame_guard.hpp"
#include "runtime/lifetime/gateway_listener/request_framing.hpp"

namespace kelto::gateway_listener {
namespace {

using namespace std::chrono_literals;
using frame_guard::GatewayFrameGuard;
using frame_guard::GuardCode;

// ---------------------------------------------------------------- endpoints

TEST(GatewayEndpoint, OnlyExplicitLoopbackPortsAreAccepted) {
  struct Case {
    std::string_view url;
    std::optional<std::uint16_t> port;
  };
  const Case cases[] = {
      {"http://127.0.0.1:18789", 18789},
      {"http://127.0.0.1:18789/", 18789},
      {"HTTP://127.0.0.1:8080", 8080},
      {"http://127.0.0.1:0", 0},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:80", std::nullopt},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://localhost:8080", std::nullopt},
      {"https://127.0.0.1:8080", std::nullopt},
      {"ws://127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.2:8080", std::nullopt},
      {"http://127.0.0.1:8080/ws", std::nullopt},
      {"http://127.0.0.1:8080?x=1", std::nullopt},
      {"http://127.0.0.1:8080/?", std::nullopt},
      {"http://127.0.0.1:8080#top", std::nullopt},
      {"http://user:pw@127.0.0.1:8080", std::nullopt},
      {"http://127.0.0.1:-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto port = parse_loopback_endpoint(c.url);
    if (c.port) {
      ASSERT_TRUE(port) << c.url;
      EXPECT_EQ(*port, *c.port) << c.url;
    } else {
      ASSERT_FALSE(port) << c.url;
      EXPECT_EQ(port.error(), "managed_gateway_listener_endpoint_invalid") << c.url;
    }
  }
}

// ---------------------------------------------------------------- frame guard

std::string connect_message(const std::string& nonce = "nonce-1", const std::string& extra = "") {
  return R"({"jsonrpc":"2.0","id":1,"method":"connect","params":{"client_nonce":")" + nonce + "\"" +
         extra + "}}";
}

std::string login(int id, const std::string& nonce = "nonce-1") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"auth.login","params":{"client_nonce":")" + nonce + "\"}}";
}

std::string answer(int id, bool success) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         (success ? R"(,"result":{"token":"t"}})" : R"(,"error":{"code":1,"message":"no"}})");
}

TEST(FrameGuard, ErrorResponsesAreCompactJsonRpc) {
  frame_guard::GuardError closing{json::Value(7), GuardCode::connect_required, true};
  EXPECT_EQ(closing.response(),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"connect_required",)"
            R"("data":{"code":"connect_required","can_retry":false}}})");
  frame_guard::GuardError open{std::nullopt, GuardCode::auth_request_in_flight, false};
  EXPECT_EQ(
      open.response(),
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"auth_request_in_flight",)"
      R"("data":{"code":"auth_request_in_flight","can_retry":true}}})");
}

TEST(FrameGuard, ProtocolVersions) {
  struct Case {
    std::string params;
    bool supported;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"protocol_version":"1.0"})", true},
      {R"({"protocol_version":" 1.0 "})", true},
      {R"({"protocol_version":"2.0"})", false},
      {R"({"protocol_version":"1"})", false},
      {R"({"protocol_version":"","min_protocol_version":"1.1"})", false},
      {R"({"protocol_version":7,"max_protocol_version":"3.0"})", true},
      {R"({"min_protocol_version":"1.0","max_protocol_version":"3.0"})", true},
      {R"({"min_protocol_version":"+1.+0","max_protocol_version":"3.9"})", true},
      {R"({"min_protocol_version":"1.1"})", false},
      {R"({"min_protocol_version":"2.0"})", false},
      {R"({"min_protocol_version":"0.9"})", true},
      {R"({"max_protocol_version":"0.9"})", false},
      {R"({"min_protocol_version":"one"})", true},  // unreadable counts as absent
      {R"({"min_protocol_version":"1.1.0"})", true},
      {R"({"min_protocol_version":"4294967296.0"})", true},
      {R"({"max_protocol_version":"4294967295.0"})", true},
  };
  for (const auto& c : cases) {
    auto params = json::parse(c.params);
    ASSERT_TRUE(params);
    EXPECT_EQ(frame_guard::protocol_supported(*params), c.supported) << c.params;
  }
}

TEST(FrameGuard, ClientRulesBeforeConnect) {
  struct Case {
    std::string message;
    GuardCode code;
    std::string id;  // the answer's "id" as JSON text
  };
  const Case cases[] = {
      {"not json", GuardCode::invalid_request, "null"},
      {"[1,2]", GuardCode::invalid_request, "null"},
      {R"({"id":4,"method":"connect"})", GuardCode::invalid_request, "4"},
      {R"({"jsonrpc":"1.0","id":4,"method":"connect"})", GuardCode::invalid_request, "4"},
      {R"({"jsonrpc":"2.0","id":"a","method":5})", GuardCode::invalid_request, "\"a\""},
      {R"({"jsonrpc":"2.0","id":2,"method":"auth.login"})", GuardCode::connect_required, "2"},
      {R"({"jsonrpc":"2.0","id":2})", GuardCode::connect_required, "2"},
      {R"({"jsonrpc":"2.0","id":3,"method":"connect"})", GuardCode::invalid_connect_nonce, "3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"connect","params":{"client_nonce":"  "}})",
       GuardCode::invalid_connect_nonce, "3"},
      {R"({"jsonrpc":"2.0","id":3,"method":"connect","params":{"client_nonce":"n","protocol_version":"2.0"}})",
       GuardCode::protocol_mismatch, "3"},
      // The last of repeated members counts, as the gateway edge reads it.
      {R"({"jsonrpc":"2.0","id":3,"method":"connect","method":"auth.login"})",
       GuardCode::connect_required, "3"},
      {std::string(131'073, ' '), GuardCode::preauth_payload_too_large, "null"},
  };
  for (const auto& c : cases) {
    GatewayFrameGuard guard;
    auto refused = guard.client_text(c.message);
    ASSERT_TRUE(refused) << c.message.substr(0, 80);
    EXPECT_EQ(refused->code, c.code) << c.message.substr(0, 80);
    EXPECT_TRUE(refused->closes);
    EXPECT_NE(refused->response().find(R"("id":)" + c.id + ","), std::string::npos)
        << refused->response();
    EXPECT_FALSE(guard.connected());
  }
  GatewayFrameGuard guard;
  EXPECT_FALSE(guard.client_text(connect_message(" nonce-1 ")));
  EXPECT_TRUE(guard.connected());
  EXPECT_EQ(GatewayFrameGuard::client_binary().code, GuardCode::invalid_request);
  EXPECT_TRUE(GatewayFrameGuard::client_binary().closes);
}

TEST(FrameGuard, AuthenticationRequestsAfterConnect) {
  GatewayFrameGuard guard;
  ASSERT_FALSE(guard.client_text(connect_message()));
  // Connected: errors no longer close.
  auto wrong_nonce = guard.client_text(login(2, "other"));
  ASSERT_TRUE(wrong_nonce);
  EXPECT_EQ(wrong_nonce->code, GuardCode::invalid_connect_nonce);
  EXPECT_FALSE(wrong_nonce->closes);
  auto no_id = guard.client_text(
      R"({"jsonrpc":"2.0","id":null,"method":"auth.refresh","params":{"client_nonce":"nonce-1"}})");
  ASSERT_TRUE(no_id);
  EXPECT_EQ(no_id->code, GuardCode::validation_error);
  auto bad = guard.client_text("{");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->closes);

  EXPECT_FALSE(guard.client_text(login(2)));
  EXPECT_TRUE(guard.authentication_pending());
  auto second = guard.client_text(login(3));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->code, GuardCode::auth_request_in_flight);
  // Other methods, a second connect and messages without a method pass.
  EXPECT_FALSE(guard.client_text(R"({"jsonrpc":"2.0","id":9,"method":"chat.send"})"));
  EXPECT_FALSE(guard.client_text(connect_message("another")));
  EXPECT_FALSE(guard.client_text(R"({"jsonrpc":"2.0","result":1})"));

  // Answers of other requests, or of the same id with another type, do not
  // end the wait.
  guard.gateway_text(answer(9, true));
  guard.gateway_text(R"({"jsonrpc":"2.0","id":"2","result":{}})");
  EXPECT_TRUE(guard.authentication_pending());
  guard.gateway_text(answer(2, true));
  EXPECT_FALSE(guard.authentication_pending());
  EXPECT_TRUE(guard.authenticated());

  // Large messages pass once authenticated.
  const std::string big =
      R"({"jsonrpc":"2.0","method":"x","params":")" + std::string(200'000, 'p') + "\"}";
  EXPECT_FALSE(guard.client_text(big));
  auto huge = guard.client_text(std::string(frame_guard::kMessageLimit + 1, ' '));
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->code, GuardCode::payload_too_large);
  EXPECT_FALSE(huge->closes);
}

TEST(FrameGuard, ThreeFailedAnswersRequireANewConnect) {
  GatewayFrameGuard guard;
  ASSERT_FALSE(guard.client_text(connect_message()));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_FALSE(guard.client_text(login(i))) << i;
    guard.gateway_text(answer(i, false));
    EXPECT_EQ(guard.authentication_failures(), i);
    EXPECT_EQ(guard.connected(), i < 3);
  }
  auto after = guard.client_text(login(4));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->code, GuardCode::connect_required);
  EXPECT_TRUE(after->closes);

  // A success resets the count.
  GatewayFrameGuard other;
  ASSERT_FALSE(other.client_text(connect_message()));
  ASSERT_FALSE(other.client_text(login(1)));
  other.gateway_text(answer(1, false));
  ASSERT_FALSE(other.client_text(login(2)));
  other.gateway_text(R"({"jsonrpc":"2.0","id":2,"result":null})");
  EXPECT_TRUE(other.authenticated());
  EXPECT_EQ(other.authentication_failures(), 0);
}

TEST(RequestHeads, UpgradeNeedsBothHeaders) {
  using transport::classify_head;
  using transport::HeadKind;
  EXPECT_EQ(classify_head("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"),
            HeadKind::websocket);
  EXPECT_EQ(
      classify_head(
          "GET /ws HTTP/1.1\r\nUPGRADE: h2c, WebSocket\r\nconnection: keep-alive, upgrade\r\n\r\n"),
      HeadKind::websocket);
  EXPECT_EQ(classify_head("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"), HeadKind::plain);
  EXPECT_EQ(classify_head("GET /ws HTTP/1.1\r\nConnection: upgrade\r\n\r\n"), HeadKind::plain);
  EXPECT_EQ(
      classify_head("GET /ws HTTP/1.1\r\nX-Upgrade: websocket\r\nConnection: upgrade\r\n\r\n"),
      HeadKind::plain);
}

TEST(RequestHeads, BodiesAreSkippedAndEveryHeadIsJudged) {
  transport::RequestFramer framer;
  const std::string post =
      "POST /api HTTP/1.1\r\nHost: x\r\nContent-Length: 52\r\n\r\n"
      "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: \r\n";
  const std::string chunked =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  framer.append(post + chunked);
  std::string forward;
  // Fed a byte at a time to the framer's buffer boundaries as well.
  EXPECT_EQ(framer.next(forward), transport::RequestFramer::Verdict::need_more);
  EXPECT_EQ(forward, post + chunked);
  forward.clear();
  for (char c : upgrade.substr(0, 20)) {
    framer.append(std::string(1, c));
    EXPECT_EQ(framer.next(forward), transport::RequestFramer::Verdict::need_more);
    EXPECT_TRUE(framer.head_in_progress());
  }
  framer.append(upgrade.substr(20));
  EXPECT_EQ(framer.next(forward), transport::RequestFramer::Verdict::websocket);
  EXPECT_TRUE(forward.empty());
  EXPECT_EQ(framer.take_buffer(), upgrade);

  transport::RequestFramer broken;
  broken.append("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
  EXPECT_EQ(broken.next(forward), transport::RequestFramer::Verdict::failed);
  transport::RequestFramer endless;
  endless.append(std::string(transport::kMaxHeadBytes, 'a'));
  EXPECT_EQ(endless.next(forward), transport::RequestFramer::Verdict::failed);
}

// ---------------------------------------------------------------- listener

class GatewayListenerTest : public ::testing::Test {
 protected:
  void start(testing::GatewayEdgePeer& edge) {
    ASSERT_TRUE(manager_.start("http://127.0.0.1:0", edge.url()));
    port_ = *manager_.listen_port();
  }

  // Connects and completes "connect" as the first message.
  void connect(testing::WsTestClient& client) {
    ASSERT_TRUE(client.connect(port_));
    ASSERT_TRUE(client.send_text(connect_message()));
  }

  GatewayListenerManager manager_;
  std::uint16_t port_ = 0;
};

// The gateway edge answers logins: with a result for nonce "nonce-1" when
// `succeed`, with an error otherwise; other requests are not answered.
testing::GatewayEdgePeer::Replies logins(bool succeed) {
  return [succeed](const std::string& message) -> std::vector<std::string> {
    auto parsed = json::parse(message);
    if (!parsed || !parsed->is_object()) return {};
    const auto* method = parsed->find("method");
    if (method == nullptr || !method->is_string() || method->as_string() != "auth.login") return {};
    const auto* id = parsed->find("id");
    if (id == nullptr || !id->to_u64()) return {};
    return {answer(static_cast<int>(*id->to_u64()), succeed)};
  };
}

TEST_F(GatewayListenerTest, StartRefusesBadEndpointsAndASecondListener) {
  testing::GatewayEdgePeer edge;
  EXPECT_EQ(manager_.start(edge.url(), edge.url() + "/").error(),
            "managed_gateway_listener_endpoint_invalid");
  EXPECT_EQ(manager_.start("http://localhost:1234", edge.url()).error(),
            "managed_gateway_listener_endpoint_invalid");
  EXPECT_TRUE(manager_.stop());  // nothing runs

  start(edge);
  EXPECT_EQ(manager_.start("http://127.0.0.1:0", edge.url()).error(),
            "managed_gateway_listener_already_running");
  GatewayListenerManager other;
  EXPECT_EQ(other.start("http://127.0.0.1:" + std::to_string(port_), edge.url()).error(),
            "managed_gateway_listener_endpoint_occupied");
  EXPECT_TRUE(manager_.stop());
  EXPECT_FALSE(manager_.listen_port());
  // Idle again: it can start anew.
  start(edge);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, PlainRequestsAreRelayedByteForByte) {
  testing::GatewayEdgePeer edge;
  start(edge);
  const int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string first = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Odd:  spaced \r\n\r\n";
  const std::string second =
      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nbody";
  ASSERT_TRUE(testing::send_all(fd, first));
  EXPECT_NE(testing::read_until(fd, "ok").find("200 OK"), std::string::npos);
  ASSERT_TRUE(testing::send_all(fd, second));
  EXPECT_NE(testing::read_until(fd, "ok").find("200 OK"), std::string::npos);
  ASSERT_TRUE(edge.wait_for_plain_bytes(first.size() + second.size()));
  EXPECT_EQ(edge.plain_bytes(), first + second);
  EXPECT_EQ(edge.plain_connections(), 1);
  ::close(fd);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, HeadsThatNeverEndAreClosedWithoutAnAnswer) {
  testing::GatewayEdgePeer edge;
  start(edge);
  const int oversized = testing::connect_loopback(port_);
  ASSERT_TRUE(testing::send_all(oversized, "GET / HTTP/1.1\r\nX: " + std::string(16'400, 'a')));
  EXPECT_TRUE(testing::closed_without_answer(oversized, 5s));
  ::close(oversized);

  const int slow = testing::connect_loopback(port_);
  ASSERT_TRUE(testing::send_all(slow, "GET / HTTP/1.1\r\nHost: x\r\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::closed_without_answer(slow, 10s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms);
  ::close(slow);
  EXPECT_EQ(edge.plain_connections() + edge.websocket_connections(), 0);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, WebSocketsOnOtherPathsNeverReachTheGatewayEdge) {
  testing::GatewayEdgePeer edge;
  start(edge);
  testing::WsTestClient client;
  EXPECT_FALSE(client.connect(port_, "/other"));
  testing::WsTestClient with_query;
  EXPECT_TRUE(with_query.connect(port_, "/ws?session=1"));
  EXPECT_TRUE(manager_.stop());
  EXPECT_EQ(edge.websocket_connections(), 1);
  EXPECT_EQ(edge.plain_connections(), 0);
}

TEST_F(GatewayListenerTest, AFirstMessageOtherThanConnectClosesTheConnection) {
  testing::GatewayEdgePeer edge;
  start(edge);
  testing::WsTestClient client;
  ASSERT_TRUE(client.connect(port_));
  ASSERT_TRUE(client.send_text(login(1)));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(R"("message":"connect_required")"), std::string::npos);
  EXPECT_NE(refused->find(R"("can_retry":false)"), std::string::npos);
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(manager_.stop());
  EXPECT_TRUE(edge.messages().empty());
}

TEST_F(GatewayListenerTest, ProtocolMismatchAndAcceptedRanges) {
  testing::GatewayEdgePeer edge;
  start(edge);
  testing::WsTestClient refused;
  ASSERT_TRUE(refused.connect(port_));
  ASSERT_TRUE(refused.send_text(connect_message("n", R"(,"protocol_version":"2.0")")));
  auto answer = refused.read();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("protocol_mismatch"), std::string::npos);

  testing::WsTestClient accepted;
  ASSERT_TRUE(accepted.connect(port_));
  const auto ranged =
      connect_message("n", R"(,"min_protocol_version":"1.0","max_protocol_version":"3.0")");
  ASSERT_TRUE(accepted.send_text(ranged));
  ASSERT_TRUE(edge.wait_for_messages(1));
  EXPECT_EQ(edge.messages().front(), ranged);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, LargeMessagesPassOnlyAfterAuthentication) {
  testing::GatewayEdgePeer edge({.replies = logins(true)});
  start(edge);
  testing::WsTestClient client;
  connect(client);
  const std::string big =
      R"({"jsonrpc":"2.0","method":"upload","params":")" + std::string(200'000, 'x') + "\"}";
  ASSERT_TRUE(client.send_text(big));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("preauth_payload_too_large"), std::string::npos);
  EXPECT_NE(refused->find(R"("can_retry":true)"), std::string::npos);

  ASSERT_TRUE(client.send_text(login(5)));
  auto granted = client.read();
  ASSERT_TRUE(granted);
  EXPECT_EQ(*granted, answer(5, true));
  ASSERT_TRUE(client.send_text(big));
  ASSERT_TRUE(edge.wait_for_messages(3));
  EXPECT_EQ(edge.messages()[2], big);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, OneAuthenticationRequestAtATime) {
  testing::GatewayEdgePeer edge;  // never answers
  start(edge);
  testing::WsTestClient client;
  connect(client);
  ASSERT_TRUE(client.send_text(login(1)));
  ASSERT_TRUE(client.send_text(login(2)));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find(R"("id":2)"), std::string::npos);
  EXPECT_NE(refused->find("auth_request_in_flight"), std::string::npos);
  EXPECT_NE(refused->find(R"("can_retry":true)"), std::string::npos);
  // Still open: later messages pass.
  ASSERT_TRUE(client.send_text(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
  ASSERT_TRUE(edge.wait_for_messages(3));
  EXPECT_EQ(edge.messages().size(), 3u);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, ThreeFailedLoginsRequireConnectingAgain) {
  testing::GatewayEdgePeer edge({.replies = logins(false)});
  start(edge);
  testing::WsTestClient client;
  connect(client);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(client.send_text(login(i)));
    auto failed = client.read();
    ASSERT_TRUE(failed) << i;
    EXPECT_EQ(*failed, answer(i, false));
  }
  ASSERT_TRUE(client.send_text(login(4)));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("connect_required"), std::string::npos);
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(client.closed());
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, BinaryMessagesAreRefusedAndClose) {
  testing::GatewayEdgePeer edge;
  start(edge);
  testing::WsTestClient client;
  connect(client);
  ASSERT_TRUE(client.send_binary(std::string("\x00\x01", 2)));
  auto refused = client.read();
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("invalid_request"), std::string::npos);
  EXPECT_NE(refused->find(R"("can_retry":false)"), std::string::npos);
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, AClientCloseReachesTheGatewayEdgeWithItsCode) {
  testing::GatewayEdgePeer edge;
  start(edge);
  testing::WsTestClient client;
  connect(client);
  ASSERT_TRUE(edge.wait_for_messages(1));
  EXPECT_TRUE(client.close(4001));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!edge.last_close_code() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(edge.last_close_code(), 4001);
  EXPECT_TRUE(manager_.stop());
}

TEST_F(GatewayListenerTest, AnUpgradeAfterPlainRequestsOnOneConnectionIsGuarded) {
  testing::GatewayEdgePeer edge;
  start(edge);
  const int fd = testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  const std::string plain = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_TRUE(testing::send_all(fd, plain));
  EXPECT_NE(testing::read_until(fd, "ok").find("200 OK"), std::string::npos);

  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  ASSERT_TRUE(testing::send_all(fd, upgrade));
  const auto response = testing::read_until(fd, "\r\n\r\n");
  EXPECT_NE(response.find("101"), std::string::npos) << response;
  EXPECT_NE(response.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << response;

  // A masked text frame holding a login: refused by the guard, which then
  // closes the connection.
  const std::string payload = login(1);
  std::string frame;
  frame.push_back(static_cast<char>(0x81));
  ASSERT_LT(payload.size(), 126u);
  frame.push_back(static_cast<char>(0x80 | payload.size()));
  frame.append("\0\0\0\0", 4);  // a zero mask leaves the payload as it is
  frame.append(payload);
  ASSERT_TRUE(testing::send_all(fd, frame));
  const auto refused = testing::read_until(fd, "}}}");
  EXPECT_NE(refused.find("connect_required"), std::string::npos);
  ::close(fd);
  EXPECT_TRUE(manager_.stop());
  EXPECT_EQ(edge.plain_bytes(), plain);
  EXPECT_TRUE(edge.messages().empty());
}

TEST_F(GatewayListenerTest, StopEndsARunningDownload) {
  testing::GatewayEdgePeer edge({.endless_download = true});
  start(edge);
  const int fd = testing::connect_loopback(port_);
  ASSERT_TRUE(testing::send_all(fd, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(testing::read_until(fd, "dddd").empty());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_.stop());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(fd);
}

}  // namespace
}  // namespace kelto::gateway_listener
