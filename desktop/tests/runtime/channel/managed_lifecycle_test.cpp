// Managed services started, observed and stopped for real: the runtime's
// requests go over the control channel, every service runs under the
// supervisor mode of the test host, and the services are small programs of
// our own.

#include <gtest/gtest.h>
#include <signal.h>

#include "kelto_platform/process.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "managed_support.hpp"
#include "kelto_core/sha256.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::eventually;
using testing::free_port;
using testing::ManagedSession;
using testing::receipt_member;
using testing::Start;
using testing::stock_model_server;

bool process_gone(pid_t pid) {
  auto stat = platform::read_process_stat(pid);
  return !stat || stat->zombie();
}

std::uint32_t pid_of(const json::Value& answer) {
  const json::Value* pid = answer.find("pid");
  return pid != nullptr && pid->to_u64() ? static_cast<std::uint32_t>(*pid->to_u64()) : 0;
}

bool drain_ready(ManagedSession& s, ServiceKind kind) {
  auto services = s.state().services.lock(kPoisoned);
  auto& slot = (*services)->incumbent(kind);
  return slot && slot->log_drain && slot->log_drain->ready();
}

TEST(ManagedLifecycle, StartReadyStatusStop) {
  ManagedSession s;
  const auto port = free_port();
  Start start{.executable = stock_model_server(s),
              .args = {"--port", std::to_string(port), "--ready"},
              .endpoint = endpoint_of(port),
              .log_path = s.log("llama.log").string(),
              .extra = R"("gpu_device":"mps")"};
  auto accepted = s.call("start_llama", start.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  EXPECT_EQ(accepted.find("service")->as_string(), "llama");
  const std::string receipt = ManagedSession::receipt_of(accepted);
  EXPECT_EQ(receipt.size(), 48u);
  const auto pid = pid_of(accepted);
  ASSERT_GT(pid, 1u);

  // The readiness line arrives split over two writes, ended by CR LF.
  EXPECT_TRUE(eventually([&] { return drain_ready(s, ServiceKind::llama); }));
  EXPECT_EQ(kelto::testing::round_trip(port, "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r");

  auto status = s.call("status_llama", receipt_member(receipt));
  EXPECT_EQ(kind_of(status), "status");
  EXPECT_TRUE(status.find("running")->as_bool());
  EXPECT_EQ(pid_of(status), pid);
  EXPECT_EQ(reason_of(status), "managed_llama_running");

  auto stopped = s.call("stop_llama", R"("lane":" main ",)" + receipt_member(receipt));
  EXPECT_EQ(reason_of(stopped), "managed_llama_stopped");
  EXPECT_FALSE(stopped.find("running")->as_bool());
  EXPECT_TRUE(stopped.find("pid")->is_null());
  EXPECT_TRUE(process_gone(static_cast<pid_t>(pid)));
  EXPECT_NE(testing::read_file(s.log("llama.log")).find("service started"), std::string::npos);
  EXPECT_EQ(reason_of(s.call("status_llama", receipt_member(receipt))), "managed_llama_not_running");
}

TEST(ManagedLifecycle, ServiceThatNeverPrintsItsReadinessLine) {
  ManagedSession s;
  const auto port = free_port();
  Start start{.executable = stock_model_server(s),
              .args = {"--port", std::to_string(port)},
              .endpoint = endpoint_of(port),
              .log_path = s.log("quiet.log").string(),
              .extra = R"("gpu_device":"mps","lane":"embedding")"};
  auto accepted = s.call("start_llama", start.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  // It serves, but never says so.
  ASSERT_TRUE(eventually([&] { return !kelto::testing::round_trip(port, "GET / HTTP/1.0\r\n\r\n").empty(); }));
  EXPECT_FALSE(drain_ready(s, ServiceKind::llama_embedding));
  EXPECT_EQ(reason_of(s.call("status_llama", R"("lane":"embedding",)" + receipt_member(ManagedSession::receipt_of(accepted)))),
            "managed_llama_running");
  // A second start of the lane is refused while the first runs.
  Start again = start;
  again.endpoint = endpoint_of(free_port());
  EXPECT_EQ(reason_of(s.call("start_llama", again.members())), "managed_llama_already_running");
  EXPECT_EQ(reason_of(s.call("stop_llama", R"("lane":"embedding",)" + receipt_member(ManagedSession::receipt_of(accepted)))),
            "managed_llama_stopped");
}

TEST(ManagedLifecycle, ServiceThatExitsEarly) {
  ManagedSession s;
  // It lives long enough to be admitted, then ends on its own.
  Start start{.args = {"--exit", "7", "--linger", "1000"},
              .endpoint = endpoint_of(free_port()),
              .log_path = s.log("stt.log").string(),
              .extra = R"("gpu_device":"cuda:0")"};
  auto accepted = s.call("start_stt", start.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  json::Value status;
  ASSERT_TRUE(eventually([&] {
    status = s.call("status_stt", receipt_member(receipt));
    return reason_of(status) != "managed_stt_running";
  }));
  EXPECT_EQ(reason_of(status), "managed_stt_exited");
  EXPECT_EQ(status.find("exit_code")->to_u64(), 7u);
  // The status request cleaned the instance up.
  EXPECT_EQ(reason_of(s.call("status_stt", receipt_member(receipt))), "managed_stt_not_running");
}

TEST(ManagedLifecycle, ServiceThatIgnoresSigtermAndForks) {
  ManagedSession s;
  Start start{.args = {"--ignore-term", "--fork", "--stay"},
              .endpoint = endpoint_of(free_port()),
              .log_path = s.log("mcp.log").string()};
  auto accepted = s.call("start_internet_mcp", start.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const auto pid = static_cast<pid_t>(pid_of(accepted));
  pid_t group = 0;
  {
    auto services = s.state().services.lock(kPoisoned);
    group = (*services)->incumbent(ServiceKind::internet_mcp)->process_group;
  }
  // The supervisor, the service and the service's own child.
  ASSERT_TRUE(eventually([&] { return platform::list_process_group(group).value_or(std::vector<pid_t>{}).size() >= 3; }));
  const auto began = std::chrono::steady_clock::now();
  auto stopped = s.call("stop_internet_mcp", receipt_member(ManagedSession::receipt_of(accepted)));
  EXPECT_EQ(reason_of(stopped), "managed_internet_mcp_stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(12));
  EXPECT_TRUE(process_gone(pid));
  // Nothing of the group runs any more (orphans may wait for their reaper).
  auto left = platform::list_process_group(group);
  ASSERT_TRUE(left);
  for (pid_t member : *left) EXPECT_TRUE(process_gone(member)) << member;
}

TEST(ManagedLifecycle, SecondStartOfARunningKind) {
  ManagedSession s;
  Start vault{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("vault.log").string()};
  auto first = s.call("start_vault", vault.members());
  ASSERT_EQ(kind_of(first), "accepted") << json::write(first);
  // The lease names the vault's process while it runs.
  auto leases = s.dir() / "state" / "managed_processes";
  ASSERT_TRUE(std::filesystem::exists(leases));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(leases), {}), 1);
  EXPECT_EQ(s.supervisor().owned_vault_endpoint().value_or(""), vault.endpoint);

  Start second = vault;
  second.endpoint = endpoint_of(free_port());
  EXPECT_EQ(reason_of(s.call("start_vault", second.members())), "managed_vault_already_running");
  // Another kind on the vault's endpoint: owned, refused without a probe.
  Start stt{.args = {"--stay"}, .endpoint = vault.endpoint, .log_path = s.log("stt.log").string(),
            .extra = R"("gpu_device":"mps")"};
  EXPECT_EQ(reason_of(s.call("start_stt", stt.members())), "managed_stt_endpoint_occupied");

  // Speech-to-text keeps further instances beside the first.
  stt.endpoint = endpoint_of(free_port());
  auto a = s.call("start_stt", stt.members());
  stt.endpoint = endpoint_of(free_port());
  auto b = s.call("start_stt", stt.members());
  ASSERT_EQ(kind_of(a), "accepted");
  ASSERT_EQ(kind_of(b), "accepted");
  auto inventory = s.call("stt_inventory", R"("receipt":"ignored")");
  EXPECT_EQ(kind_of(inventory), "stt_inventory");
  EXPECT_EQ(inventory.find("session_binding")->as_string(), sha256_hex(s.gate().session_id).value());
  std::vector<std::string> expected = {sha256_hex(ManagedSession::receipt_of(a)).value(), sha256_hex(ManagedSession::receipt_of(b)).value()};
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(inventory.find("receipt_digests")->as_array().size(), 2u);
  EXPECT_EQ(inventory.find("receipt_digests")->as_array()[0].as_string(), expected[0]);
  EXPECT_FALSE(inventory.find("uncertain")->as_bool());
  // A text-to-speech status does not see a speech-to-text receipt.
  EXPECT_EQ(reason_of(s.call("status_tts", receipt_member(ManagedSession::receipt_of(a)))), "managed_tts_not_running");
  EXPECT_EQ(reason_of(s.call("status_stt", receipt_member(ManagedSession::receipt_of(b)))), "managed_stt_running");

  EXPECT_EQ(reason_of(s.call("stop_vault", receipt_member(ManagedSession::receipt_of(first)))), "managed_vault_stopped");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(leases), {}), 0);
  EXPECT_FALSE(s.supervisor().owned_vault_endpoint());
}

TEST(ManagedLifecycle, StatusAndStopOfUnknownReceipts) {
  ManagedSession s;
  EXPECT_EQ(reason_of(s.call("stop_backend", receipt_member("r"))), "managed_backend_not_running");
  Start backend{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("backend.log").string()};
  auto accepted = s.call("start_backend", backend.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  std::string other = receipt;
  other.back() = other.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(reason_of(s.call("stop_backend", receipt_member(other))), "managed_backend_receipt_invalid");
  // The fast path answers while the backend lives.
  auto live = s.call("status_backend", receipt_member(receipt));
  EXPECT_EQ(reason_of(live), "managed_backend_running");
  EXPECT_EQ(pid_of(live), pid_of(accepted));
  // The script runtime sees the backend's own process.
  std::uint32_t seen = 0;
  ASSERT_TRUE(s.supervisor().with_live_backend([&](std::uint32_t pid) { seen = pid; }));
  EXPECT_EQ(seen, pid_of(accepted));
  // The session's end stops it.
  ASSERT_TRUE(s.stop());
  EXPECT_TRUE(process_gone(static_cast<pid_t>(pid_of(accepted))));
}

// A listener of our own in place of the gateway listener.
class RecordingListener final : public GatewayListener {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> refuse_start;
  Status start(std::string_view listen, std::string_view upstream) override {
    calls.push_back("start " + std::string(listen) + " " + std::string(upstream));
    if (refuse_start) return fail(*refuse_start);
    return ok();
  }
  Status stop() override {
    calls.push_back("stop");
    return ok();
  }
};

std::string edge_secrets() {
  return R"("secret_env":{"KELTO_LOCAL_API_SERVICE_IDENTITY":"wake_up","KELTO_LOCAL_API_SERVICE_TOKEN":"s",)"
         R"("KELTO_LOCAL_API_TOKEN":"t","KELTO_MOBILE_ACCESS_TOKEN_SIGNING_KEY":"k"})";
}

TEST(ManagedLifecycle, GatewayEdgeStartsAndStopsItsListener) {
  auto listener = std::make_shared<RecordingListener>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.gateway_listener = listener;
  ManagedSession s(ports);
  Start edge{.args = {"--stay"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("edge.log").string(),
             .extra = edge_secrets()};
  // Without a listener endpoint the listener is left alone.
  auto plain = s.call("start_gateway_edge", edge.members());
  ASSERT_EQ(kind_of(plain), "accepted") << json::write(plain);
  EXPECT_TRUE(listener->calls.empty());
  EXPECT_EQ(reason_of(s.call("stop_gateway_edge", receipt_member(ManagedSession::receipt_of(plain)))),
            "managed_gateway_edge_stopped");
  EXPECT_EQ(listener->calls, std::vector<std::string>{"stop"});

  listener->calls.clear();
  edge.extra = edge_secrets() + R"(,"listener_endpoint":"http://127.0.0.1:9")";
  auto coupled = s.call("start_gateway_edge", edge.members());
  ASSERT_EQ(kind_of(coupled), "accepted") << json::write(coupled);
  EXPECT_EQ(listener->calls, (std::vector<std::string>{"stop", "start http://127.0.0.1:9 " + edge.endpoint}));
  // A stop for another receipt leaves both running.
  listener->calls.clear();
  EXPECT_EQ(reason_of(s.call("stop_gateway_edge", receipt_member("x"))), "managed_gateway_edge_receipt_invalid");
  EXPECT_TRUE(listener->calls.empty());
  EXPECT_EQ(reason_of(s.call("stop_gateway_edge", receipt_member(ManagedSession::receipt_of(coupled)))),
            "managed_gateway_edge_stopped");

  // A listener that refuses leaves no edge behind.
  listener->refuse_start = "managed_gateway_listener_endpoint_invalid";
  auto refused = s.call("start_gateway_edge", edge.members());
  EXPECT_EQ(reason_of(refused), "managed_gateway_listener_endpoint_invalid");
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_FALSE((*services)->incumbent(ServiceKind::gateway_edge));
}

TEST(ManagedLifecycle, GatewayEdgeWithTheSessionsOwnListener) {
  ManagedSession s;
  const auto listen = free_port();
  Start edge{.args = {"--port", std::to_string(free_port()), "--ready"},
             .log_path = s.log("edge.log").string()};
  edge.endpoint = endpoint_of(static_cast<std::uint16_t>(std::stoi(edge.args[1])));
  // A listener on another host than 127.0.0.1 is refused, and the edge goes.
  edge.extra = edge_secrets() + R"(,"listener_endpoint":"http://localhost:)" + std::to_string(listen) + "\"";
  EXPECT_EQ(reason_of(s.call("start_gateway_edge", edge.members())), "managed_gateway_listener_endpoint_invalid");
  EXPECT_EQ(reason_of(s.call("status_gateway_edge", receipt_member("r"))), "managed_gateway_edge_not_running");

  edge.extra = edge_secrets() + R"(,"listener_endpoint":")" + endpoint_of(listen) + "\"";
  auto accepted = s.call("start_gateway_edge", edge.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  // The listener relays to the edge.
  EXPECT_TRUE(eventually([&] {
    return kelto::testing::round_trip(listen, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/1.1 200 OK");
  }));
  EXPECT_EQ(reason_of(s.call("stop_gateway_edge", receipt_member(ManagedSession::receipt_of(accepted)))),
            "managed_gateway_edge_stopped");
  kelto::testing::LoopbackConnection after(listen);
  EXPECT_FALSE(after.connected());
}

TEST(ManagedLifecycle, ARunningKindIsStoppedWhenItsIncumbentExitedBeforeANewStart) {
  ManagedSession s;
  Start first{.args = {"--exit", "0", "--linger", "1000"}, .endpoint = endpoint_of(free_port()), .log_path = s.log("worker.log").string(),
              .extra = R"("secret_env":{"KELTO_LOCAL_API_SERVICE_IDENTITY":"telegram","KELTO_LOCAL_API_SERVICE_TOKEN":"a",)"
                       R"("KELTO_LOCAL_API_MEMORY_SERVICE_TOKEN":"b"})"};
  auto exited = s.call("start_gateway_worker", first.members());
  ASSERT_EQ(kind_of(exited), "accepted") << json::write(exited);
  // Wait until the instance, supervisor included, has ended.
  ASSERT_TRUE(eventually([&] {
    auto services = s.state().services.lock(kPoisoned);
    auto& slot = (*services)->incumbent(ServiceKind::gateway_worker);
    return slot && slot->exit_status().value_or(std::nullopt).has_value();
  }));
  Start again = first;
  again.args = {"--stay"};
  again.endpoint = endpoint_of(free_port());
  auto replaced = s.call("start_gateway_worker", again.members());
  EXPECT_EQ(kind_of(replaced), "accepted") << json::write(replaced);
  EXPECT_EQ(reason_of(s.call("status_gateway_worker", receipt_member(ManagedSession::receipt_of(exited)))),
            "managed_gateway_worker_receipt_invalid");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
