// The managed family's dispatcher: the operations it serves inline (model
// preparation observation, promotion and cancellation, the speech-to-text
// inventory), lane resolution, a poisoned table, the services of other
// subsystems that are not wired, and the worker HTTP authority. The model
// preparation is a stand-in written from what the supervisor expects of it.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kelto_test_support/loopback_client.hpp"
#include "managed_support.hpp"
#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"

namespace kelto::runtime_control::managed {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::apple_gpu;
using testing::candidate_members;
using testing::endpoint_of;
using testing::eventually;
using testing::free_port;
using testing::ManagedSession;
using testing::receipt_member;
using testing::Start;

constexpr std::uint64_t kGiB = 1ull << 30;

// The model preparation as far as the supervisor relies on it: candidates
// are qualified, cancelling stops the candidate, promoting places it as the
// serving instance, and the worker HTTP authority is signed with a marker.
class StandInPreparation final : public testing::QualifyingPreparation {
 public:
  std::vector<json::Value> signed_scopes;
  Status cancel_preparation(ManagedState&, ManagedServices& services, std::string_view id,
                            std::string_view receipt) override {
    auto found = services.preparations.find(std::string(id));
    if (found == services.preparations.end()) return fail("managed_preparation_not_found");
    const std::string* worker = found->second.worker_receipt();
    if (worker == nullptr || *worker != receipt) return fail("managed_preparation_identity_changed");
    if (found->second.candidate &&
        !lifecycle::stop_managed_service(*found->second.candidate, std::chrono::seconds(5))) {
      return fail("managed_preparation_stop_unconfirmed");
    }
    found->second.phase = PreparationPhase::retiring;
    return ok();
  }
  Status promote_preparation(ManagedState&, ManagedServices& services, std::string_view id, std::string_view receipt,
                             const std::optional<std::string>& expected, bool idle_verified) override {
    if (!idle_verified) return fail("managed_preparation_active_work");
    auto& preparation = services.preparations.at(std::string(id));
    if (*preparation.worker_receipt() != receipt || expected != preparation.incumbent_receipt) {
      return fail("managed_preparation_identity_changed");
    }
    preparation.phase = PreparationPhase::promoted;
    services.place(preparation.kind, std::move(*preparation.candidate));
    preparation.candidate.reset();
    return ok();
  }
  Result<std::string> verify_worker_http_authority_request(const SecretString&, std::string_view, const json::Value&,
                                                           std::string_view signature) override {
    if (signature != "signed-by-worker") return fail("worker_http_authority_unavailable");
    return std::string(64, 'd');
  }
  Result<json::Value> sign_worker_http_authority_response(const SecretString&, std::string_view, std::string_view,
                                                          std::string_view challenge, const json::Value& authority,
                                                          const SecretString&) override {
    signed_scopes.push_back(authority);
    json::Value answer = json::Object{};
    answer.push("kind", "dropped");
    answer.push("challenge", std::string(challenge));
    answer.push("signature", "desktop");
    return answer;
  }
};

std::string preparation_members(std::string_view id, std::string_view receipt) {
  return std::string(R"("preparation_id":")") + std::string(id) + "\"," + receipt_member(receipt);
}

const std::string kId1 = "0123456789abcdef0123456789abcdef";
const std::string kId2 = "fedcba9876543210fedcba9876543210";

TEST(ManagedDispatch, PreparationCandidateObservePromoteAndCancel) {
  auto preparation = std::make_shared<StandInPreparation>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = preparation;
  ManagedSession s(ports, {}, apple_gpu());
  const auto report = s.dir() / "candidate.report";
  auto accepted = s.call("start_llama", candidate_members(s, "main", "chat", kId1, report.string()));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);

  // The candidate learns its preparation on its standard input.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report); }));
  auto handed = json::parse(testing::reported_stdin(testing::read_file(report)));
  ASSERT_TRUE(handed);
  auto authority = json::parse(handed->find("KELTO_WORKER_PREPARATION_AUTHORITY")->as_string());
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->find("contract_version")->as_string(), "worker-preparation-v1");
  EXPECT_EQ(authority->find("control_endpoint")->as_string(), s.session().control_endpoint());
  EXPECT_EQ(authority->find("preparation_id")->as_string(), kId1);
  EXPECT_EQ(authority->find("token")->as_string().size(), 64u);
  EXPECT_EQ(authority->find("worker")->find("receipt")->as_string(), receipt);
  auto request = json::parse(handed->find("KELTO_WORKER_PREPARATION_REQUEST")->as_string());
  EXPECT_EQ(request->find("model_id")->as_string(), "norrel-flash");

  auto observed = s.call("observe_model_preparation", preparation_members(kId1, receipt));
  EXPECT_EQ(kind_of(observed), "model_preparation") << json::write(observed);
  EXPECT_EQ(observed.find("state")->as_string(), "profiling");
  EXPECT_EQ(reason_of(observed), "managed_preparation_profiling");
  EXPECT_TRUE(observed.find("report_json")->is_null());
  std::string other = receipt;
  other.back() = other.back() == '0' ? '1' : '0';
  EXPECT_EQ(reason_of(s.call("observe_model_preparation", preparation_members(kId1, other))),
            "managed_preparation_identity_changed");
  EXPECT_EQ(reason_of(s.call("observe_model_preparation", preparation_members(kId2, receipt))),
            "managed_preparation_not_found");
  // A second candidate of the lane waits for the first.
  EXPECT_EQ(reason_of(s.call("start_llama", candidate_members(s, "main", "chat", kId2, (s.dir() / "other.report").string()))),
            "managed_preparation_active_work");

  const std::string promote = preparation_members(kId1, receipt) + R"(,"idle_verified":true)";
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", promote)), "managed_preparation_not_ready");
  {
    auto services = s.state().services.lock(kPoisoned);
    ValidatedPreparationMemory memory;
    memory.report_bytes = kGiB;
    (*services)->preparations.at(kId1).memory = memory;
  }
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", promote)), "managed_preparation_gpu_unverified");
  {
    auto services = s.state().services.lock(kPoisoned);
    (*services)->preparations.at(kId1).memory->gpu_verified = true;
  }
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", preparation_members(kId1, receipt) + R"(,"idle_verified":false)")),
            "managed_preparation_active_work");
  // The lane had no serving instance: naming one is a changed identity.
  EXPECT_EQ(reason_of(s.call("promote_model_preparation", promote + R"(,"expected_incumbent":"x")")),
            "managed_preparation_identity_changed");
  auto promoted = s.call("promote_model_preparation", promote);
  EXPECT_EQ(reason_of(promoted), "managed_preparation_promoted") << json::write(promoted);
  EXPECT_TRUE(promoted.find("running")->as_bool());
  EXPECT_EQ(promoted.find("pid")->to_u64(), accepted.find("pid")->to_u64());
  EXPECT_EQ(promoted.find("service")->as_string(), "llama");
  // The candidate now serves the lane.
  EXPECT_EQ(reason_of(s.call("status_llama", receipt_member(receipt))), "managed_llama_running");
  EXPECT_EQ(reason_of(s.call("cancel_model_preparation", preparation_members(kId2, receipt))),
            "managed_preparation_not_found");
  EXPECT_EQ(reason_of(s.call("stop_llama", receipt_member(receipt))), "managed_llama_stopped");

  // A candidate that is cancelled is stopped and forgotten.
  auto second = s.call("start_llama", candidate_members(s, "main", "chat", kId2, (s.dir() / "other.report").string()));
  ASSERT_EQ(kind_of(second), "accepted") << json::write(second);
  auto cancelled = s.call("cancel_model_preparation", preparation_members(kId2, ManagedSession::receipt_of(second)));
  EXPECT_EQ(reason_of(cancelled), "managed_preparation_cancelled");
  EXPECT_FALSE(cancelled.find("running")->as_bool());
  auto services = s.state().services.lock(kPoisoned);
  EXPECT_TRUE((*services)->preparations.empty());
  EXPECT_TRUE((*services)->gpu_reservations.empty());
  EXPECT_TRUE((*services)->worker_authorities.empty());
}

TEST(ManagedDispatch, ExpiredPreparationsEndOnTheListenersTurn) {
  auto preparation = std::make_shared<StandInPreparation>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = preparation;
  ManagedSession s(ports, {}, apple_gpu());
  auto accepted = s.call("start_stt", "");  // unreadable: nothing starts
  EXPECT_EQ(reason_of(accepted), "runtime_control_request_invalid");
  auto candidate = s.call("start_llama", candidate_members(s, "media", "supporting", kId1, (s.dir() / "other.report").string(), 0.3));
  ASSERT_EQ(kind_of(candidate), "accepted") << json::write(candidate);
  const auto pid = static_cast<pid_t>(*candidate.find("pid")->to_u64());
  ASSERT_TRUE(eventually([&] {
    auto services = s.state().services.lock(kPoisoned);
    return (*services)->preparations.empty();
  }));
  auto stat = platform::read_process_stat(pid);
  EXPECT_TRUE(!stat || stat->zombie());
}

TEST(ManagedDispatch, SpeechInventoryIsUncertainWhileAPreparationRuns) {
  auto preparation = std::make_shared<StandInPreparation>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = preparation;
  ManagedSession s(ports, {}, apple_gpu());
  auto empty = s.call("stt_inventory");
  EXPECT_TRUE(empty.find("receipt_digests")->as_array().empty());
  EXPECT_FALSE(empty.find("uncertain")->as_bool());
  {
    auto services = s.state().services.lock(kPoisoned);
    ManagedModelPreparation in_flight;
    in_flight.kind = ServiceKind::stt;
    (*services)->preparations.emplace(kId1, std::move(in_flight));
  }
  EXPECT_TRUE(s.call("stt_inventory").find("uncertain")->as_bool());
  {
    auto services = s.state().services.lock(kPoisoned);
    (*services)->preparations.clear();
    (*services)->teardown_unconfirmed = true;
  }
  EXPECT_TRUE(s.call("stt_inventory").find("uncertain")->as_bool());
}

TEST(ManagedDispatch, LanesAndUnwiredNeighbours) {
  ManagedSession s;
  auto media = s.call("status_llama", R"("lane":" media ","receipt":"r")");
  EXPECT_EQ(media.find("service")->as_string(), "llama-media");
  EXPECT_EQ(reason_of(media), "managed_llama_not_running");
  EXPECT_EQ(reason_of(s.call("status_llama", R"("lane":"","receipt":"r")")), "runtime_control_request_invalid");
  EXPECT_EQ(s.call("stop_llama", R"("lane":null,"receipt":"r")").find("service")->as_string(), "llama");
  const std::string binding =
      R"("contract":"kelto.system_one.v1","binding":{},"request_id":"0123456789abcdef0123456789abcdef")";
  EXPECT_EQ(reason_of(s.call("system_one_status", R"("contract":"c","binding":null)")), "system_one_unavailable");
  EXPECT_EQ(reason_of(s.call("system_one_poll", binding)), "system_one_unavailable");
  EXPECT_EQ(reason_of(s.call("system_one_cancel", binding)), "system_one_unavailable");
  EXPECT_EQ(reason_of(s.call("system_one_qualify", R"("contract":"c","binding":{},"payload":{})")),
            "system_one_unavailable");
  EXPECT_EQ(reason_of(s.call("source_backend_attestation",
                             R"("source_digest":"S","app_pid":1,"app_executable_sha256":"a","app_identity_digest":"i",)"
                             R"("backend_pid":2,"backend_executable_sha256":"b","launch_arguments_digest":"l")")),
            "computer_use_equivalence_source_backend_attestation_unavailable");
  // No model preparation is wired: no preparation exists to observe.
  EXPECT_EQ(reason_of(s.call("observe_model_preparation", preparation_members(kId1, "r"))),
            "managed_preparation_not_found");
}

TEST(ManagedDispatch, APoisonedTableRefusesEveryOperation) {
  ManagedSession s;
  try {
    auto held = s.state().services.lock(kPoisoned);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (auto [op, members] : std::vector<std::pair<std::string, std::string>>{
           {"stt_inventory", ""},
           {"status_vault", R"("receipt":"r")"},
           {"gpu_capacity", R"("gpu_device":"mps")"},
           {"system_one_status", R"("contract":"c","binding":{})"},
           {"start_vault", Start{.endpoint = endpoint_of(free_port()), .log_path = s.log("v.log").string()}.members()},
       }) {
    EXPECT_EQ(reason_of(s.call(op, members)), "runtime_control_poisoned") << op;
  }
  EXPECT_EQ(s.stop().error(), "runtime_control_poisoned");
}

TEST(ManagedDispatch, WorkerHttpAuthority) {
  auto preparation = std::make_shared<StandInPreparation>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = preparation;
  ManagedSession s(ports);
  const auto port = free_port();
  // Two instances listening on one port under different host names.
  Start first{.args = {"--stay"}, .endpoint = "http://127.0.0.1:" + std::to_string(port),
              .log_path = s.log("a.log").string(), .extra = R"("gpu_device":"mps")"};
  Start second = first;
  second.endpoint = "http://localhost:" + std::to_string(port);
  auto a = s.call("start_tts", first.members());
  auto b = s.call("start_tts", second.members());
  ASSERT_EQ(kind_of(a), "accepted");
  ASSERT_EQ(kind_of(b), "accepted");
  auto grant = [&](std::string members) {
    auto value = json::parse("{" + members + "}");
    return s.supervisor().grant_worker_http_authority(s.session().worker_http_authority_key(), s.gate().session_id,
                                                      "tts", *value, std::string(64, 'd'));
  };
  const std::string endpoint = R"("endpoint":"http://localhost:)" + std::to_string(port) + R"(","challenge":"c")";
  EXPECT_FALSE(grant(endpoint));  // two candidates
  auto digest = [](const json::Value& accepted) {
    return R"(,"expected_receipt_digest":")" + sha256_hex(ManagedSession::receipt_of(accepted)).value() + "\"";
  };
  auto granted = grant(endpoint + digest(a));
  ASSERT_TRUE(granted);
  ASSERT_EQ(preparation->signed_scopes.size(), 1u);
  EXPECT_EQ(preparation->signed_scopes[0].find("receipt")->as_string(), ManagedSession::receipt_of(a));
  EXPECT_EQ(preparation->signed_scopes[0].find("pid")->to_u64(), a.find("pid")->to_u64());
  EXPECT_FALSE(grant(R"("endpoint":"http://localhost:)" + std::to_string(port) + R"(/")" + digest(a) +
                     R"(,"challenge":"c")"));
  EXPECT_FALSE(grant(R"("endpoint":"http://localhost:)" + std::to_string(port) + R"(")" + digest(a)));
  EXPECT_FALSE(s.supervisor().grant_worker_http_authority(s.session().worker_http_authority_key(), s.gate().session_id,
                                                          "backend", *json::parse("{" + endpoint + "}"),
                                                          std::string(64, 'd')));
  // A retiring authority grants nothing.
  EXPECT_EQ(reason_of(s.call("stop_tts", receipt_member(ManagedSession::receipt_of(b)))), "managed_tts_stopped");
  {
    auto services = s.state().services.lock(kPoisoned);
    (*services)->worker_authorities.at(ManagedSession::receipt_of(a)).retiring = true;
  }
  EXPECT_FALSE(grant(endpoint + digest(a)));
}

TEST(ManagedDispatch, WorkerHttpAuthorityOverTheChannel) {
  auto preparation = std::make_shared<StandInPreparation>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = preparation;
  ManagedSession s(ports);
  const auto port = free_port();
  Start server{.executable = testing::stock_model_server(s),
               .args = {"--port", std::to_string(port), "--ready"},
               .endpoint = endpoint_of(port),
               .log_path = s.log("l.log").string(),
               .extra = R"("gpu_device":"mps","lane":"system_one")"};
  auto accepted = s.call("start_llama", server.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  ASSERT_TRUE(eventually([&] {
    auto services = s.state().services.lock(kPoisoned);
    auto& slot = (*services)->incumbent(ServiceKind::llama_system_one);
    return slot && slot->log_drain->ready();
  }));

  const auto listener = s.session().port(Lane::runtime_control);
  kelto::testing::LoopbackConnection connection(listener);
  ASSERT_TRUE(connection.connected());
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(connection.fd(), reinterpret_cast<sockaddr*>(&local), &length);
  std::string request = R"({"auth_token":"signed-by-worker","session_id":")" + s.gate().session_id +
                        R"(","operation":"worker_http_authority","request":{"connection":{"client_ip":"127.0.0.1",)"
                        R"("client_port":)" + std::to_string(ntohs(local.sin_port)) +
                        R"(,"server_ip":"127.0.0.1","server_port":)" + std::to_string(listener) +
                        R"(},"service":"llama","lane":"system_one","endpoint":"http://localhost:)" + std::to_string(port) +
                        R"(","challenge":"nonce-1"}})";
  connection.send(request);
  connection.shutdown_write();
  auto line = connection.read_line();
  ASSERT_TRUE(line);
  auto answer = json::parse(*line);
  ASSERT_TRUE(answer) << *line;
  EXPECT_EQ(kind_of(*answer), "worker_http_authority") << *line;
  EXPECT_EQ(answer->find("challenge")->as_string(), "nonce-1");
  ASSERT_EQ(preparation->signed_scopes.size(), 1u);
  EXPECT_EQ(preparation->signed_scopes[0].find("contract_version")->as_string(), "llama-api-key-v1");
  EXPECT_EQ(preparation->signed_scopes[0].find("lane")->as_string(), "system_one");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
