// Signed worker requests: the channel's own checks, over real connections.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "harness/control_harness.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "runtime/channel/families/managed/llama_lanes.hpp"
#include "runtime/channel/families/worker_authority/worker_authority.hpp"

namespace kelto::runtime_control {
namespace {

using kelto::testing::LoopbackConnection;
using testing::ControlSession;
using testing::kind_of;
using testing::reason_of;

class FakeManaged final : public Unavailable<ManagedServicesPort> {
 public:
  std::string granted_kind;
  std::string granted_session;
  std::string granted_key;
  std::string granted_digest;
  std::string preparation_key;
  Result<std::string> verify_worker_http_authority_request(const SecretString&, std::string_view, const json::Value&,
                                                           std::string_view signature) override {
    if (signature != "signed") return fail("bad");
    return std::string("digest-of-request");
  }
  Result<json::Value> grant_worker_http_authority(const SecretString& key, std::string_view session_id,
                                                  std::string_view kind, const json::Value& payload,
                                                  std::string_view request_digest) override {
    granted_kind = std::string(kind);
    granted_session = std::string(session_id);
    granted_key = std::string(key.reveal());
    granted_digest = std::string(request_digest);
    json::Value answer = json::Object{};
    answer.push("kind", "ignored");
    answer.push("challenge", *payload.find("challenge"));
    answer.push("authority", "x");
    return answer;
  }
  WireResponse serve_preparation_worker(Operation, std::string_view key_id, const json::Value&,
                                        std::string_view) override {
    preparation_key = std::string(key_id);
    return WireResponse::rejected("managed_preparation_not_found");
  }
};

std::string connection_of(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t a = sizeof local, b = sizeof peer;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a);
  getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b);
  // As the worker sees it: the worker is the client.
  return R"({"server_port":)" + std::to_string(ntohs(peer.sin_port)) +
         R"(,"client_ip":"127.0.0.1","client_port":)" + std::to_string(ntohs(local.sin_port)) +
         R"(,"server_ip":"127.0.0.1"})";
}

TEST(WorkerAuthority, HttpAuthorityChecksTheConnectionAndService) {
  auto managed = std::make_shared<FakeManaged>();
  ControlSession session({.managed = managed});
  auto ask = [&](std::string_view signature, std::string_view service, std::string_view lane,
                 bool right_connection) {
    LoopbackConnection connection(session.port(Lane::runtime_control));
    std::string members = R"("request":{"connection":)" +
                          (right_connection ? connection_of(connection.fd())
                                            : std::string(R"({"client_ip":"127.0.0.1","client_port":1,"server_ip":"127.0.0.1","server_port":2})")) +
                          R"(,"service":")" + std::string(service) + R"(","lane":")" + std::string(lane) +
                          R"(","endpoint":"http://localhost:8080","challenge":"c1"})";
    connection.send(session.request(signature, "worker_http_authority", members));
    connection.shutdown_write();
    return *json::parse(*connection.read_line());
  };
  auto granted = ask("signed", "llama", " system_one ", true);
  EXPECT_EQ(kind_of(granted), "worker_http_authority");
  EXPECT_EQ(granted.find("challenge")->as_string(), "c1");
  EXPECT_EQ(managed->granted_kind, "llama-system-one");
  // The grant is signed with the session's own key.
  EXPECT_EQ(managed->granted_session, "session-1");
  EXPECT_EQ(managed->granted_key, session.worker_http_authority_key().reveal());
  // The answer carries the digest the verification gave.
  EXPECT_EQ(managed->granted_digest, "digest-of-request");
  struct Case {
    std::string signature, service, lane;
    bool right_connection;
  } refused[] = {{"signed", "llama", "main", false},
                 {"forged", "llama", "main", true},
                 {"signed", "stt", "media", true},
                 {"signed", "llama", "Media", true},
                 {"signed", "gpu", "main", true}};
  for (const auto& c : refused) {
    EXPECT_EQ(reason_of(ask(c.signature, c.service, c.lane, c.right_connection)),
              "worker_http_authority_unavailable")
        << c.service << "/" << c.lane;
  }
}

TEST(WorkerAuthority, PreparationKeyIdentifierIsCheckedFirst) {
  auto managed = std::make_shared<FakeManaged>();
  ControlSession session({.managed = managed});
  auto ask = [&](std::size_t key_length, std::string_view session_id) {
    std::string request = R"({"auth_token":"sig","session_id":")" + std::string(session_id) +
                          R"(","operation":"worker_preparation_report","request":{"key_id":")" +
                          std::string(key_length, 'k') + R"(","report_json":"{}"}})";
    return reason_of(session.call(Lane::runtime_control, request));
  };
  EXPECT_EQ(ask(63, "session-1"), "worker_preparation_auth_invalid");
  EXPECT_EQ(ask(65, "session-1"), "worker_preparation_auth_invalid");
  EXPECT_EQ(ask(64, "session-2"), "worker_preparation_auth_invalid");
  EXPECT_TRUE(managed->preparation_key.empty());
  EXPECT_EQ(ask(64, "session-1"), "managed_preparation_not_found");
  EXPECT_EQ(managed->preparation_key, std::string(64, 'k'));
}

TEST(WorkerAuthority, EndpointMatching) {
  struct Case {
    std::string requested, bound;
    bool same;
  } cases[] = {{"http://localhost:8080", "http://127.0.0.1:8080", true},
               {"http://localhost:8080", "http://[::1]:8080/", true},
               {"http://localhost:8080/", "http://127.0.0.1:8080", false},
               {"http://localhost:8081", "http://127.0.0.1:8080", false},
               {"http://localhost:8080", "http://10.0.0.1:8080", false},
               {"http://127.0.0.1:9", "http://127.0.0.1:9", true},
               {"http://localhost:8080", "http://127.0.0.1", false}};
  for (const auto& c : cases) EXPECT_EQ(same_worker_endpoint(c.requested, c.bound), c.same) << c.requested << " " << c.bound;
}

TEST(LlamaServiceKind, LaneNames) {
  EXPECT_EQ(*llama_service_kind(std::nullopt), "llama");
  EXPECT_EQ(*llama_service_kind(" media "), "llama-media");
  EXPECT_EQ(*llama_service_kind("system_one"), "llama-system-one");
  EXPECT_FALSE(llama_service_kind("Media"));
  EXPECT_FALSE(llama_service_kind(""));
}

}  // namespace
}  // namespace kelto::runtime_control
