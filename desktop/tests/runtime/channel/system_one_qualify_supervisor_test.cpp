// A whole qualification over the real control channel, the way the runtime
// runs it: the engine stand-in started by the supervisor with a GPU
// admission for the MLX model (made resident on in-memory figures), prepare,
// the 22 probes begun, cancelled and polled, the experiment built from the
// polled snapshots, commit, and then an ordinary job admitted; and abort.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "managed_support.hpp"
#include "runtime/channel/families/managed/system_one/actor.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/corpus.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::free_port;
using testing::ManagedSession;
using testing::receipt_member;
using testing::Start;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;
const std::string kEngineFingerprint(64, 'e');

using testing::apple_gpu;
using testing::system_one_ports;

json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Object{};
  for (const auto& [k, m] : members) v.push(k, m);
  return v;
}

// The runtime's side of a qualification against one engine instance.
class Runtime {
 public:
  Runtime() {
    const auto port = free_port();
    const auto c = corpus().value();
    artifact_fingerprint_ = c.find("artifact_fingerprints")->find(kMlxModel)->as_string();
    Start start{.executable = KELTO_SYSTEM_ONE_ENGINE,
                .args = {"--port", std::to_string(port), "--model", std::string(kMlxModel), "--script",
                         script_path().string()},
                .endpoint = testing::endpoint_of(port),
                .log_path = s_.log("engine.log").string()};
    start.extra = R"("gpu_device":"mps","lane":"system_one","gpu_admission":{"model_id":"norrel-flash",)"
                  R"("model_fingerprint":")" + artifact_fingerprint_ + R"(","engine_fingerprint":")" +
                  kEngineFingerprint +
                  R"(","context_window_tokens":16384,"total_kv_tokens":16384,"max_parallel_requests":1,)"
                  R"("required_gpu_bytes":1073741824,"safety_margin_bytes":0})";
    auto accepted = s_.call("start_llama", start.members());
    receipt_ = ManagedSession::receipt_of(accepted);
    EXPECT_FALSE(receipt_.empty()) << json::write(accepted);
    auto ready = s_.call("mark_gpu_ready", R"("lane":"system_one",)" + receipt_member(receipt_));
    EXPECT_EQ(reason_of(ready), "managed_llama_running") << json::write(ready);
    listening_ = testing::eventually([&] {
      return kelto::testing::read_file(s_.log("engine.log")).find("listening on") != std::string::npos;
    });
  }

  [[nodiscard]] bool ready() const { return !receipt_.empty() && listening_; }
  [[nodiscard]] const std::string& artifact_fingerprint() const { return artifact_fingerprint_; }

  Binding binding(std::string_view purpose) const {
    Binding b;
    b.receipt = receipt_;
    b.owner = {"p", "a", "t", "w"};
    b.catalog_model_id = "norrel-flash";
    b.model_id = std::string(kMlxModel);
    b.runtime_target = "apple_silicon";
    b.runtime_generation = "g1";
    b.execution_fingerprint = std::string(64, 'a');
    b.purpose = std::string(purpose);
    return b;
  }

  std::string members(std::string_view purpose) const {
    return R"("contract":"kelto.system_one.v1","binding":)" + json::write(serialize(binding(purpose)));
  }

  void script(std::string_view word) { std::ofstream(script_path(), std::ios::trunc) << word << "\n"; }

  json::Value qualify(std::string_view purpose, const json::Value& payload) {
    return s_.call("system_one_qualify", members(purpose) + R"(,"payload":)" + json::write(payload));
  }

  json::Value prepare() {
    return qualify("find_by_meaning",
                   object_of({{"phase", "prepare"}, {"adapter_fingerprint", compiled_adapter_fingerprint().value()}}));
  }

  json::Value begin(std::string_view purpose, std::string_view id, std::string_view qualification_id,
                    std::string_view qualification_fingerprint, const json::Value& request) {
    return s_.call("system_one_begin", members(purpose) + R"(,"request_id":)" + json::quote(id) +
                                           R"(,"qualification_id":)" + json::quote(qualification_id) +
                                           R"(,"qualification_fingerprint":)" + json::quote(qualification_fingerprint) +
                                           R"(,"timeout_ms":30000,"request":)" + json::write(request));
  }

  json::Value job(std::string_view operation, std::string_view purpose, std::string_view id) {
    return s_.call(operation, members(purpose) + R"(,"request_id":)" + json::quote(id));
  }

  // The job's snapshot once it is settled (or whatever the last poll said).
  json::Value settled(std::string_view purpose, std::string_view id) {
    json::Value last;
    testing::eventually([&] {
      last = job("system_one_poll", purpose, id);
      const auto* body = last.find("system_one");
      return body != nullptr && body->find("settlement_fingerprint")->is_string();
    });
    return last.find("system_one") != nullptr ? *last.find("system_one") : last;
  }

  bool dispatched(std::string_view purpose, std::string_view id) {
    return testing::eventually([&] {
      auto polled = job("system_one_poll", purpose, id);
      const auto* body = polled.find("system_one");
      return body != nullptr && body->find("dispatched")->as_bool();
    });
  }

 private:
  [[nodiscard]] std::filesystem::path script_path() const { return s_.dir() / "engine-script"; }

  ManagedSession s_{system_one_ports(), {}, apple_gpu()};
  std::string receipt_;
  std::string artifact_fingerprint_;
  bool listening_ = false;
};

std::string request_id(std::size_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "%032zx", n);
  return id;
}

json::Value with_model(json::Value request) {
  request.push("model", std::string(kMlxModel));
  return request;
}

// Runs the eleven probes of a purpose and answers their observations.
json::Value run_probes(Runtime& r, std::size_t g, const json::Value& permit, const json::Value& c) {
  const auto purpose = std::string(kPurposes[g]);
  const auto& id = permit.find("qualification_id")->as_string();
  const auto& fingerprint = permit.find("qualification_fingerprint")->as_string();
  const auto& cases = c.find("purposes")->find(purpose)->find("cases")->as_array();
  const Binding binding = r.binding(purpose);
  json::Value observations = json::Array{};
  auto observe = [&](const json::Value& snap, const json::Value& request, std::string case_id,
                     std::string terminal) {
    json::Value o = object_of({{"request_id", *snap.find("request_id")},
                               {"settlement_fingerprint", *snap.find("settlement_fingerprint")},
                               {"wire_requests", std::uint64_t{snap.find("dispatched")->as_bool() ? 1u : 0u}},
                               {"request_bytes", *snap.find("request_bytes")},
                               {"request_fingerprint", request_fingerprint(binding, request)},
                               {"case_id", case_id},
                               {"terminal_state", terminal}});
    return o;
  };
  for (std::size_t p = 0; p < 8; ++p) {
    const auto rid = request_id(g * 11 + p + 1);
    const auto request = with_model(*cases[p].find("request"));
    auto begun = r.begin(purpose, rid, id, fingerprint, request);
    EXPECT_EQ(kind_of(begun), "status") << json::write(begun);
    auto snap = r.settled(purpose, rid);
    EXPECT_EQ(snap.find("state")->as_string(), "completed") << json::write(snap);
    auto o = observe(snap, request, cases[p].find("case_id")->as_string(), "completed");
    o.push("response_fingerprint", *snap.find("response_fingerprint"));
    o.push("input_tokens", *snap.find("result")->find("input_tokens"));
    observations.as_array().push_back(std::move(o));
  }
  {
    const auto rid = request_id(g * 11 + 9);
    const auto request = overflow_request(kMlxModel);
    EXPECT_EQ(kind_of(r.begin(purpose, rid, id, fingerprint, request)), "status");
    auto snap = r.settled(purpose, rid);
    EXPECT_EQ(snap.find("reason_code")->as_string(), "system_one_context_exceeded") << json::write(snap);
    auto o = observe(snap, request, purpose + "-overflow", "failed");
    o.push("reason_code", "system_one_context_exceeded");
    observations.as_array().push_back(std::move(o));
  }
  const auto first = with_model(*cases[0].find("request"));
  {  // Cancelled before it was ever begun.
    const auto rid = request_id(g * 11 + 10);
    auto cancelled = r.job("system_one_cancel", purpose, rid);
    EXPECT_EQ(kind_of(cancelled), "status") << json::write(cancelled);
    auto snap = r.settled(purpose, rid);
    auto o = observe(snap, first, purpose + "-cancel-before", "not_dispatched");
    o.push("reason_code", "system_one_cancelled");
    observations.as_array().push_back(std::move(o));
  }
  {  // Cancelled while the engine works on it.
    const auto rid = request_id(g * 11 + 11);
    r.script("slow:3000");
    EXPECT_EQ(kind_of(r.begin(purpose, rid, id, fingerprint, first)), "status");
    EXPECT_TRUE(r.dispatched(purpose, rid));
    (void)r.job("system_one_cancel", purpose, rid);
    auto snap = r.settled(purpose, rid);
    r.script("answer");
    EXPECT_EQ(snap.find("state")->as_string(), "cancelled") << json::write(snap);
    auto o = observe(snap, first, purpose + "-cancel-after", snap.find("state")->as_string());
    o.push("reason_code", "system_one_cancelled");
    observations.as_array().push_back(std::move(o));
  }
  return observations;
}

TEST(SystemOneQualifyThroughSupervisor, PrepareProbesCommitThenAnOrdinaryJob) {
  Runtime r;
  ASSERT_TRUE(r.ready());
  const auto c = corpus().value();
  auto prepared = r.prepare();
  ASSERT_EQ(kind_of(prepared), "status") << json::write(prepared);
  const auto& body = *prepared.find("system_one");
  EXPECT_EQ(body.find("state")->as_string(), "qualifying");
  const json::Value permit = *body.find("permit");
  const json::Value identity = *permit.find("identity");
  EXPECT_EQ(identity.find("gpu")->as_string(), "metal");

  json::Value observations = json::Array{};
  json::Value calibrations = json::Array{};
  for (std::size_t g = 0; g < kPurposes.size(); ++g) {
    auto group = run_probes(r, g, permit, c);
    ASSERT_EQ(group.as_array().size(), 11u);
    const auto purpose = kPurposes[g];
    const auto& corpus_fingerprint = *c.find("purposes")->find(purpose)->find("corpus_fingerprint");
    calibrations.as_array().push_back(object_of({
        {"purpose", purpose},
        {"model_id", std::string(kMlxModel)},
        {"artifact_fingerprint", r.artifact_fingerprint()},
        {"engine_fingerprint", kEngineFingerprint},
        {"adapter_fingerprint", compiled_adapter_fingerprint().value()},
        {"corpus_fingerprint", corpus_fingerprint},
        {"evidence_fingerprint", digest(object_of({{"identity", digest(identity)},
                                                   {"corpus", corpus_fingerprint},
                                                   {"observations", group}}))},
        {"confidence_kind", "winner_probability"},
        {"thresholds", *c.find("local_thresholds")->find(kMlxModel)->find(purpose)},
    }));
    for (auto& o : group.as_array()) observations.as_array().push_back(std::move(o));
  }
  const auto experiment = object_of(
      {{"identity_fingerprint", digest(identity)}, {"observations", observations}, {"calibrations", calibrations}});
  const json::Value commit = object_of({{"phase", "commit"},
                                        {"qualification_id", *permit.find("qualification_id")},
                                        {"experiment", experiment}});
  auto committed = r.qualify("workflow_page_read", commit);
  ASSERT_EQ(kind_of(committed), "status") << json::write(committed);
  EXPECT_EQ(committed.find("system_one")->find("state")->as_string(), "qualified");
  // The kept answers are retired with the commit: a second one fails.
  EXPECT_EQ(reason_of(r.qualify("workflow_page_read", commit)), "system_one_local_calibration_required");

  // An ordinary job presents the qualification of its purpose.
  auto ready = r.job("system_one_status", "find_by_meaning", request_id(0));
  ASSERT_EQ(kind_of(ready), "status") << json::write(ready);
  ASSERT_EQ(ready.find("system_one")->find("state")->as_string(), "ready") << json::write(ready);
  json::Value record = *ready.find("system_one")->find("qualification");
  EXPECT_EQ(record.find("base_url")->as_string().substr(0, 17), "http://127.0.0.1:");
  const auto qualification_id = record.find("qualification_fingerprint")->as_string();
  record.push("model", *identity.find("model"));
  record.push("runtime_generation", "g1");
  const auto ordinary = request_id(1000);
  auto begun = r.begin("find_by_meaning", ordinary, qualification_id, digest(record),
                       with_model(*c.find("purposes")->find("find_by_meaning")->find("cases")->as_array()[1].find("request")));
  ASSERT_EQ(kind_of(begun), "status") << json::write(begun);
  EXPECT_EQ(r.settled("find_by_meaning", ordinary).find("state")->as_string(), "completed");
}

TEST(SystemOneQualifyThroughSupervisor, AbortEndsThePendingQualification) {
  Runtime r;
  ASSERT_TRUE(r.ready());
  const auto c = corpus().value();
  auto prepared = r.prepare();
  ASSERT_EQ(kind_of(prepared), "status") << json::write(prepared);
  const json::Value permit = *prepared.find("system_one")->find("permit");
  const auto& id = permit.find("qualification_id")->as_string();
  const auto probe = request_id(1);
  const auto request = with_model(*c.find("purposes")->find("find_by_meaning")->find("cases")->as_array()[0].find("request"));
  ASSERT_EQ(kind_of(r.begin("find_by_meaning", probe, id,
                            permit.find("qualification_fingerprint")->as_string(), request)),
            "status");
  EXPECT_TRUE(r.settled("find_by_meaning", probe).find("result")->is_object());

  EXPECT_EQ(reason_of(r.qualify("find_by_meaning", object_of({{"phase", "abort"}, {"qualification_id", "other"}}))),
            "system_one_local_runtime_changed");
  auto aborted = r.qualify("find_by_meaning", object_of({{"phase", "abort"}, {"qualification_id", id}}));
  ASSERT_EQ(kind_of(aborted), "status") << json::write(aborted);
  EXPECT_EQ(aborted.find("system_one")->find("state")->as_string(), "aborted");
  // The probe keeps its state but loses its answer; the engine has no
  // qualification, and a new prepare draws a new permit.
  auto polled = r.settled("find_by_meaning", probe);
  EXPECT_EQ(polled.find("state")->as_string(), "completed");
  EXPECT_TRUE(polled.find("result")->is_null());
  auto status = r.job("system_one_status", "find_by_meaning", probe);
  EXPECT_EQ(status.find("system_one")->find("reason_code")->as_string(), "system_one_local_calibration_required");
  auto again = r.prepare();
  ASSERT_EQ(kind_of(again), "status");
  EXPECT_NE(again.find("system_one")->find("permit")->find("qualification_id")->as_string(), id);
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
