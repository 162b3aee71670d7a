// Signed worker requests through the real control channel and supervisor:
// a preparation candidate's report, observation and measurement under the
// authority it was handed on its standard input, and a serving worker's HTTP
// authority bound to the connection it asked on. The test plays the worker:
// it signs as a worker would and checks every answer's tag itself.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kelto_core/sha256.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "managed_support.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"
#include "runtime/channel/families/managed/preparation_service.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed {
namespace {

namespace auth = worker_preparation_auth;
using kelto::testing::LoopbackConnection;
using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::apple_gpu;
using testing::candidate_members;
using testing::eventually;
using testing::ManagedSession;

// Qualification and the preparation's decisions as a stand-in (they are not
// what is tested here); the signing is the real service's.
class SigningPreparation final : public testing::QualifyingPreparation {
 public:
  int reports = 0;

  Status record_preparation_report(ManagedServices&, ManagedModelPreparation& preparation, std::string_view report,
                                   const json::Value& verified) override {
    ++reports;
    preparation.report_json = std::string(report);
    preparation.report_digest = verified.find("report_digest")->as_string();
    return ok();
  }
  Result<PreparationDecision> observe_preparation(const ManagedModelPreparation&,
                                                  std::optional<std::string_view>) override {
    return PreparationDecision{"waiting", "managed_preparation_profiling"};
  }

  Result<std::string> preparation_key_id(const SecretString& key) override { return real_->preparation_key_id(key); }
  Result<VerifiedWorkerPreparationRequest> verify_request(const SecretString& key, const json::Value& binding,
                                                          std::string_view operation, const json::Value& request,
                                                          std::string_view tag) override {
    return real_->verify_request(key, binding, operation, request, tag);
  }
  Result<json::Value> sign_response(const SecretString& key, const json::Value& binding,
                                    const VerifiedWorkerPreparationRequest& verified,
                                    const PreparationDecision& decision) override {
    return real_->sign_response(key, binding, verified, decision);
  }
  Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& binding,
                                            const VerifiedWorkerPreparationRequest& verified, std::string_view device,
                                            const GpuSample& sample) override {
    return real_->sign_measure_response(key, binding, verified, device, sample);
  }

 private:
  std::shared_ptr<ModelPreparationService> real_ = make_model_preparation_service();
};

std::string hmac_hex(const SecretString& key, std::string_view bytes) {
  auto computation = auth::mac(key);
  computation->update(bytes);
  return computation->finish()->hex();
}

// Whether `answer` carries a right tag: without its auth_tag, wrapped with
// the domain and the context members, written canonically.
bool answer_tag_holds(const SecretString& key, json::Value answer, std::string_view domain,
                      std::string_view context_key, const json::Value& context) {
  const json::Value* presented = answer.find("auth_tag");
  if (presented == nullptr || !presented->is_string()) return false;
  const std::string tag = presented->as_string();
  auto& members = answer.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key == "auth_tag"; });
  json::Value wrapped = json::Object{};
  wrapped.push(std::string(context_key), context);
  wrapped.push("domain", domain);
  wrapped.push("response", answer);
  return hmac_hex(key, engine_probe::canonical_ascii(wrapped).value()) == tag;
}

// A preparation worker: the authority it was handed, split into its binding
// and key.
struct PreparationWorker {
  json::Value binding;
  SecretString key;
  std::string key_id;

  static PreparationWorker from_handoff(const std::string& stdin_text) {
    auto handed = json::parse(stdin_text);
    auto authority = json::parse(handed->find("KELTO_WORKER_PREPARATION_AUTHORITY")->as_string());
    PreparationWorker worker;
    worker.key = SecretString(authority->find("token")->as_string());
    std::erase_if(authority->as_object(), [](const json::Member& m) { return m.key == "token"; });
    worker.binding = std::move(*authority);
    worker.key_id = auth::preparation_key_id(worker.key).value();
    return worker;
  }

  json::Value request(std::string_view challenge_unit, std::optional<std::pair<std::string, std::string>> last) const {
    json::Value r = json::Object{};
    r.push("contract_version", "worker-preparation-v1");
    r.push("key_id", key_id);
    std::string challenge;
    while (challenge.size() < 64) challenge += challenge_unit;
    r.push("challenge", challenge);
    if (last) r.push(last->first, last->second);
    return r;
  }

  std::string signed_bytes(std::string_view operation, const json::Value& request) const {
    json::Value wrapped = json::Object{};
    wrapped.push("binding", binding);
    wrapped.push("domain", auth::kRequestDomain);
    wrapped.push("operation", operation);
    wrapped.push("request", request);
    return engine_probe::canonical_ascii(wrapped).value();
  }

  std::string line(std::string_view session_id, std::string_view operation, const json::Value& request,
                   std::optional<std::string> tag = std::nullopt) const {
    json::Value envelope = json::Object{};
    envelope.push("auth_token", tag.value_or(hmac_hex(key, signed_bytes(operation, request))));
    envelope.push("session_id", session_id);
    envelope.push("operation", operation);
    envelope.push("request", request);
    return json::write(envelope);
  }
};

const std::string kPreparationId = "0123456789abcdef0123456789abcdef";

TEST(ManagedWorkerRequests, PreparationWorkerReportsObservesAndMeasures) {
  auto preparation = std::make_shared<SigningPreparation>();
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = preparation;
  ManagedSession s(ports, {}, apple_gpu());
  const auto report_path = s.dir() / "candidate.report";
  auto accepted = s.call("start_llama", candidate_members(s, "main", "chat", kPreparationId, report_path.string()));
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(report_path); }));
  const auto worker = PreparationWorker::from_handoff(testing::reported_stdin(testing::read_file(report_path)));
  const std::string session_id = s.gate().session_id;
  auto send = [&](const std::string& line) { return s.session().call(Lane::runtime_control, line); };
  auto recorded_report = [&]() -> std::optional<std::string> {
    auto services = s.state().services.lock(kPoisoned);
    return (*services)->preparations.at(kPreparationId).report_json;
  };

  const std::string report_json = R"({"phase":"profiling"})";
  const auto report = worker.request("ab", std::pair{std::string("report_json"), report_json});

  // Refused before anything is recorded: a tag over another report, the
  // request replayed under another session, a key no preparation holds.
  auto altered = report;
  altered.find("report_json")->as_string() = R"({"phase":"ready"})";
  const std::string original_tag = hmac_hex(worker.key, worker.signed_bytes("worker_preparation_report", report));
  PreparationWorker stranger = worker;
  stranger.key = SecretString(std::string(64, '5'));
  stranger.key_id = auth::preparation_key_id(stranger.key).value();
  for (const auto& refused : {worker.line(session_id, "worker_preparation_report", altered, original_tag),
                              worker.line("another-session", "worker_preparation_report", report),
                              stranger.line(session_id, "worker_preparation_report",
                                            stranger.request("ab", std::pair{std::string("report_json"), report_json})),
                              worker.line(session_id, "worker_preparation_report", report, std::string(64, '0'))}) {
    EXPECT_EQ(reason_of(send(refused)), "worker_preparation_auth_invalid") << refused;
  }
  EXPECT_EQ(preparation->reports, 0);
  EXPECT_FALSE(recorded_report());

  auto answered = send(worker.line(session_id, "worker_preparation_report", report));
  ASSERT_EQ(kind_of(answered), "worker_preparation") << json::write(answered);
  EXPECT_TRUE(answer_tag_holds(worker.key, answered, auth::kResponseDomain, "binding", worker.binding));
  EXPECT_EQ(answered.find("challenge")->as_string(), report.find("challenge")->as_string());
  EXPECT_EQ(answered.find("request_digest")->as_string(),
            sha256_hex(worker.signed_bytes("worker_preparation_report", report)).value());
  const std::string report_digest = sha256_hex(report_json).value();
  EXPECT_EQ(answered.find("report_digest")->as_string(), report_digest);
  EXPECT_EQ(answered.find("decision")->as_string(), "waiting");
  EXPECT_EQ(recorded_report(), report_json);

  auto observed = send(worker.line(session_id, "worker_preparation_observe",
                                   worker.request("cd", std::pair{std::string("report_digest"), report_digest})));
  ASSERT_EQ(kind_of(observed), "worker_preparation") << json::write(observed);
  EXPECT_TRUE(answer_tag_holds(worker.key, observed, auth::kResponseDomain, "binding", worker.binding));
  EXPECT_EQ(observed.find("report_digest")->as_string(), report_digest);
  // A rightly signed observation of a report that was never sent.
  EXPECT_EQ(reason_of(send(worker.line(
                session_id, "worker_preparation_observe",
                worker.request("cd", std::pair{std::string("report_digest"), std::string(64, 'f')})))),
            "managed_preparation_identity_changed");

  // Linux measures no Metal residency: the signed answer says so.
  auto measured = send(worker.line(session_id, "worker_preparation_measure", worker.request("ef", std::nullopt)));
  ASSERT_EQ(kind_of(measured), "worker_preparation_measurement") << json::write(measured);
  EXPECT_TRUE(answer_tag_holds(worker.key, measured, auth::kResponseDomain, "binding", worker.binding));
  EXPECT_EQ(measured.find("device_id")->as_string(), "MTL0");
  EXPECT_TRUE(measured.find("resident_gpu_bytes")->is_null());
  EXPECT_EQ(reason_of(measured), "managed_preparation_residency_unavailable");
}

// The connection record a worker names: it is the client, the desktop the
// server.
json::Value connection_of(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t a = sizeof local, b = sizeof peer;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b);
  json::Value record = json::Object{};
  record.push("client_ip", "127.0.0.1");
  record.push("client_port", static_cast<std::uint64_t>(ntohs(local.sin_port)));
  record.push("server_ip", "127.0.0.1");
  record.push("server_port", static_cast<std::uint64_t>(ntohs(peer.sin_port)));
  return record;
}

TEST(ManagedWorkerRequests, WorkerHttpAuthorityIsBoundToItsConnection) {
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = make_model_preparation_service();
  ManagedSession s(ports);
  const auto port = testing::free_port();
  testing::Start server{.executable = testing::stock_model_server(s),
                        .args = {"--port", std::to_string(port), "--ready"},
                        .endpoint = testing::endpoint_of(port),
                        .log_path = s.log("l.log").string(),
                        .extra = R"("gpu_device":"mps","lane":"system_one")"};
  auto accepted = s.call("start_llama", server.members());
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  ASSERT_TRUE(eventually([&] {
    auto services = s.state().services.lock(kPoisoned);
    auto& slot = (*services)->incumbent(ServiceKind::llama_system_one);
    return slot && slot->log_drain->ready();
  }));

  const SecretString& key = s.session().worker_http_authority_key();
  const std::string session_id = s.gate().session_id;
  const json::Value session_value(session_id);
  auto signed_bytes = [&](const json::Value& request) {
    json::Value wrapped = json::Object{};
    wrapped.push("domain", auth::kHttpAuthorityRequestDomain);
    wrapped.push("request", request);
    wrapped.push("session_id", session_id);
    return engine_probe::canonical_ascii(wrapped).value();
  };
  auto request_for = [&](const LoopbackConnection& connection) {
    json::Value r = json::Object{};
    r.push("contract_version", "worker-http-authority-read-v1");
    r.push("service", "llama");
    r.push("lane", "system_one");
    r.push("endpoint", "http://localhost:" + std::to_string(port));
    r.push("expected_receipt_digest", sha256_hex(receipt).value());
    r.push("challenge", std::string(64, '9'));
    r.push("connection", connection_of(connection.fd()));
    return r;
  };
  auto line = [&](const json::Value& request, std::optional<std::string> tag = std::nullopt) {
    json::Value envelope = json::Object{};
    envelope.push("auth_token", tag.value_or(hmac_hex(key, signed_bytes(request))));
    envelope.push("session_id", session_id);
    envelope.push("operation", "worker_http_authority");
    envelope.push("request", request);
    return json::write(envelope);
  };
  auto exchange = [](LoopbackConnection& connection, const std::string& text) {
    connection.send(text);
    connection.shutdown_write();
    auto answer = connection.read_line();
    return answer ? json::parse(*answer).value_or(json::Value{}) : json::Value{};
  };

  LoopbackConnection first(s.session().port(Lane::runtime_control));
  ASSERT_TRUE(first.connected());
  const json::Value request = request_for(first);
  const std::string granted_line = line(request);
  auto granted = exchange(first, granted_line);
  ASSERT_EQ(kind_of(granted), "worker_http_authority") << json::write(granted);
  EXPECT_TRUE(answer_tag_holds(key, granted, auth::kHttpAuthorityResponseDomain, "session_id", session_value));
  EXPECT_EQ(granted.find("request_digest")->as_string(), sha256_hex(signed_bytes(request)).value());
  EXPECT_EQ(granted.find("challenge")->as_string(), std::string(64, '9'));
  const json::Value& scope = *granted.find("scope");
  EXPECT_EQ(scope.find("receipt")->as_string(), receipt);
  EXPECT_EQ(scope.find("contract_version")->as_string(), "llama-api-key-v1");
  {
    auto services = s.state().services.lock(kPoisoned);
    EXPECT_EQ(granted.find("token")->as_string(), (*services)->worker_authorities.at(receipt).token.reveal());
  }

  // The same signed line on another connection names a connection that is
  // not this one.
  LoopbackConnection second(s.session().port(Lane::runtime_control));
  EXPECT_EQ(reason_of(exchange(second, granted_line)), "worker_http_authority_unavailable");

  // Altered after signing, or signed under another key: refused with the
  // one reason of this path.
  LoopbackConnection third(s.session().port(Lane::runtime_control));
  json::Value altered = request_for(third);
  const std::string tag = hmac_hex(key, signed_bytes(altered));
  altered.find("challenge")->as_string() = std::string(64, '8');
  EXPECT_EQ(reason_of(exchange(third, line(altered, tag))), "worker_http_authority_unavailable");
  LoopbackConnection fourth(s.session().port(Lane::runtime_control));
  EXPECT_EQ(reason_of(exchange(fourth, line(request_for(fourth),
                                             hmac_hex(SecretString(std::string(64, '1')),
                                                      signed_bytes(request_for(fourth)))))),
            "worker_http_authority_unavailable");
}

}  // namespace
}  // namespace kelto::runtime_control::managed
