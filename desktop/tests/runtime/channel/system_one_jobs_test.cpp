// The system-one job table: request rules, snapshots, admission and the
// pruning of settled jobs on a table built in place, then the operations
// through the real control channel against an engine instance the
// supervisor really started (its GPU reservation made resident through
// "mark_gpu_ready" on in-memory figures).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "managed_support.hpp"
#include "runtime/channel/families/managed/system_one/actor.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/qualification.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::eventually;
using testing::free_port;
using testing::ManagedSession;
using testing::receipt_member;
using testing::Start;
using namespace std::chrono_literals;

constexpr std::uint64_t kGiB = 1ull << 30;
const std::string kZeros(32, '0');
const std::string kEngineFingerprint(64, 'e');

std::string binding_text(std::string_view receipt, std::string_view purpose = "find_by_meaning",
                         std::string_view workspace = "w") {
  std::string text = R"({"receipt":)" + json::quote(receipt) +
                     R"(,"owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":")" +
                     std::string(workspace) +
                     R"("},"catalog_model_id":"norrel-flash","model_id":"mlx-community/norrel-flash-4bit",)"
                     R"("runtime_target":"apple_silicon","runtime_generation":"g1","execution_fingerprint":")" +
                     std::string(64, 'a') + R"(","purpose":")" + std::string(purpose) + "\"}";
  return text;
}

Binding binding_for(std::string_view receipt, std::string_view purpose = "find_by_meaning") {
  return *parse_binding(kContract, *json::parse(binding_text(receipt, purpose)));
}

std::string request_text(std::string_view questions = R"({"check":{"type":"noul","instructions":"Is it?"}})",
                         std::string_view state = R"("page")") {
  return R"({"model":"mlx-community/norrel-flash-4bit","truncate":false,"context_tokens":16384,"state":)" +
         std::string(state) + R"(,"questions":)" + std::string(questions) + "}";
}

std::shared_ptr<Job> job_of(const Binding& binding, std::string request_id, bool settled) {
  auto job = std::make_shared<Job>();
  job->binding = binding;
  job->request_id = std::move(request_id);
  job->request_fingerprint = std::string(64, 'f');
  job->deadline = std::chrono::steady_clock::now() + 1h;
  job->settled = settled;
  job->job_state = settled ? "failed" : "running";
  return job;
}

TEST(SystemOneJobs, RequestRules) {
  const Binding binding = binding_for("r-1");
  auto choice = [](int n) {
    std::string criteria = "{";
    for (int i = 0; i < n; ++i) criteria += (i ? "," : "") + json::quote("E" + std::to_string(i)) + ":null";
    return R"({"where":{"type":"choice","instructions":"Which?","criteria":)" + criteria + "}}}";
  };
  auto score = [](int n) {
    std::string criteria = "[";
    for (int i = 0; i < n; ++i) criteria += (i ? ",\"c" : "\"c") + std::to_string(i) + "\"";
    return R"({"s":{"type":"score","instructions":["Rate"],"criteria":)" + criteria + "]}}";
  };
  struct Case {
    const char* name;
    std::string request;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"plain", request_text(), true},
      {"a sixth member", request_text().insert(1, R"("hint":1,)"), false},
      {"truncate true",
       R"({"model":"mlx-community/norrel-flash-4bit","truncate":true,"context_tokens":16384,"state":"s","questions":{"q":{"type":"noul","instructions":"i"}}})",
       false},
      {"16383 context tokens",
       R"({"model":"mlx-community/norrel-flash-4bit","truncate":false,"context_tokens":16383,"state":"s","questions":{"q":{"type":"noul","instructions":"i"}}})",
       false},
      {"16384.0 context tokens",
       R"({"model":"mlx-community/norrel-flash-4bit","truncate":false,"context_tokens":16384.0,"state":"s","questions":{"q":{"type":"noul","instructions":"i"}}})",
       false},
      {"another model",
       R"({"model":"other","truncate":false,"context_tokens":16384,"state":"s","questions":{"q":{"type":"noul","instructions":"i"}}})",
       false},
      {"a repeated member instead of one",
       R"({"model":"mlx-community/norrel-flash-4bit","model":"x","context_tokens":16384,"state":"s","questions":{"q":{"type":"noul","instructions":"i"}}})",
       false},
      {"state a number", request_text(R"({"q":{"type":"noul","instructions":"i"}})", "7"), false},
      {"no questions", request_text("{}"), false},
      {"score with one criterion", request_text(score(1)), false},
      {"score with ten", request_text(score(10)), true},
      {"score with eleven", request_text(score(11)), false},
      {"choice with 255", request_text(choice(255)), true},
      {"choice with 256", request_text(choice(256)), false},
      {"choice with an empty key", request_text(R"({"w":{"type":"choice","instructions":"i","criteria":{"":1,"E1":null}}})"), false},
      {"noul with true and false", request_text(R"({"q":{"type":"noul","instructions":"i","criteria":{"true":"y","false":"n"}}})"), true},
      {"noul with maybe", request_text(R"({"q":{"type":"noul","instructions":"i","criteria":{"maybe":"?"}}})"), false},
      {"a hint member", request_text(R"({"q":{"type":"noul","instructions":"i","hint":"h"}})"), false},
      {"empty instructions", request_text(R"({"q":{"type":"noul","instructions":""}})"), false},
      {"unknown type", request_text(R"({"q":{"type":"text","instructions":"i"}})"), false},
      {"question key with a line feed", request_text(R"({"a\nb":{"type":"noul","instructions":"i"}})"), false},
      {"an image part", request_text(R"({"q":{"type":"noul","instructions":"i"}})",
                                     R"({"messages":[{"content":[{"type":"image_url","image_url":{"url":"x"}}]}]})"),
       false},
      {"an image part without its image", request_text(R"({"q":{"type":"noul","instructions":"i"}})",
                                                       R"({"messages":[{"content":[{"type":"image_url"}]}]})"),
       true},
      {"an audio part in a bare array", request_text(R"({"q":{"type":"noul","instructions":"i"}})",
                                                     R"([{"content":[{"type":"input_audio","input_audio":{}}]}])"),
       false},
  };
  for (const auto& c : cases) {
    auto request = json::parse(c.request);
    ASSERT_TRUE(request) << c.name;
    auto body = validate_request(binding, *request);
    EXPECT_EQ(body.has_value(), c.accepted) << c.name;
    if (body) {
      EXPECT_EQ(*body, json::write(*request)) << c.name;
    } else {
      EXPECT_EQ(body.error(), "system_one_request_invalid") << c.name;
    }
  }
  // The serialised request is bounded.
  std::string big = request_text(R"({"q":{"type":"noul","instructions":"i"}})",
                                 json::quote(std::string(kMaxRequestBytes, 'x')));
  EXPECT_FALSE(validate_request(binding, *json::parse(big)));
}

TEST(SystemOneJobs, Snapshots) {
  Job job;
  job.binding = binding_for("r-1");
  job.request_id = kZeros;
  job.deadline = std::chrono::steady_clock::now() + 1h;
  auto queued = job_snapshot(job);
  ASSERT_TRUE(queued);
  EXPECT_EQ(json::write(*queued),
            R"({"request_id":")" + kZeros +
                R"(","state":"queued","dispatched":false,"request_bytes":0,"reason_code":null,"result":null,)"
                R"("settlement_fingerprint":null,"response_fingerprint":null})");

  job.deadline = std::chrono::steady_clock::now() - 1ms;
  EXPECT_EQ(job_snapshot(job).error(), "system_one_unavailable");

  // A completed job answers after its deadline; its settlement digest was
  // computed by an independent writer.
  job.settled = true;
  job.job_state = "completed";
  job.dispatched = true;
  job.request_bytes = 10;
  job.request_fingerprint = std::string(64, 'f');
  job.response_fingerprint = std::string(64, 'c');
  job.qualification_fingerprint = "qf";
  job.answers = *json::parse(R"({"usage":{"input_tokens":12},"answers":{"check":"true"}})");
  auto completed = job_snapshot(job);
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->find("settlement_fingerprint")->as_string(),
            "9ea180878792cf0f0dff2e6adc21f163f16b8cc82790c4a9fc4d52421b78caef");
  const json::Value* result = completed->find("result");
  EXPECT_EQ(result->find("input_tokens")->to_u64(), 12u);
  EXPECT_TRUE(result->find("input_complete")->as_bool());
  EXPECT_EQ(result->find("qualification_fingerprint")->as_string(), "qf");
  EXPECT_EQ(*result->find("response"), *job.answers);

  job.abandoned = true;
  EXPECT_EQ(job_snapshot(job).error(), "system_one_unavailable");
}

TEST(SystemOneJobs, Admission) {
  const Binding binding = binding_for("r-1");
  SystemOneState table;
  EXPECT_TRUE(admit_job_capacity(table));
  EXPECT_TRUE(admit_preparation_job(table, binding, "pending", true));
  // Nine begun probes admit a tenth; ten do not. Placeholders count apart.
  for (int i = 0; i < 10; ++i) {
    auto job = job_of(binding, std::to_string(i), true);
    job->probe_qualification_id = "pending";
    table.jobs.emplace("r-1:" + std::to_string(i), job);
    EXPECT_EQ(admit_preparation_job(table, binding, "pending", true).has_value(), i < 9) << i;
  }
  EXPECT_TRUE(admit_preparation_job(table, binding, "pending", false));
  EXPECT_TRUE(admit_preparation_job(table, binding, "other", true));
  EXPECT_TRUE(admit_preparation_job(table, binding_for("r-1", "workflow_page_read"), "pending", true));
  auto placeholder = job_of(binding, "p", true);
  placeholder->request_fingerprint.reset();
  placeholder->probe_qualification_id = "pending";
  table.jobs.emplace("r-1:p", placeholder);
  EXPECT_EQ(admit_preparation_job(table, binding, "pending", false).error(), "system_one_overloaded");

  // Capacity: 4,095 holding jobs admit one more, 4,096 do not. Settled jobs
  // without answers hold none; kept answers and lost answers do.
  SystemOneState full;
  for (std::size_t i = 0; i < kMaxJobs - 1; ++i) {
    full.jobs.emplace("r:" + std::to_string(i), job_of(binding, std::to_string(i), false));
  }
  for (int i = 0; i < 3; ++i) full.jobs.emplace("r:settled" + std::to_string(i), job_of(binding, "s", true));
  EXPECT_TRUE(admit_job_capacity(full));
  auto answered = job_of(binding, "a", true);
  answered->answers = json::Object{};
  full.jobs.emplace("r:answered", answered);
  EXPECT_EQ(admit_job_capacity(full).error(), "system_one_overloaded");
  answered->answers.reset();
  answered->abandoned = true;
  EXPECT_EQ(admit_job_capacity(full).error(), "system_one_overloaded");
  answered->abandoned = false;
  answered->poisoned = true;
  EXPECT_EQ(admit_job_capacity(full).error(), "system_one_unavailable");
}

// Settled jobs used to stay in the table until their engine died, so a
// long-lived engine grew the table without bound.
TEST(SystemOneJobs, PruningKeepsTheTableBounded) {
  ManagedServices services;
  SystemOneState& table = actor_state(services);
  const Binding binding = binding_for("r-1");
  table.runtime.emplace();
  table.runtime->binding = binding;
  table.runtime->pending_qualification_id = "pending";
  auto add = [&](const std::string& id, bool settled) {
    auto job = job_of(binding, id, settled);
    job->sequence = table.next_sequence++;
    table.jobs.emplace("r-1:" + id, job);
    return job;
  };
  // Oldest first: a job keeping its answer, a probe of the pending
  // qualification, an unsettled job, then plain settled jobs.
  add("answered", true)->answers = json::Object{};
  add("probe", true)->probe_qualification_id = "pending";
  add("running", false);
  auto oldest_plain = add("plain-0", true);
  oldest_plain->worker.emplace([] {});
  for (std::size_t i = 1; table.jobs.size() < kMaxJobs; ++i) add("plain-" + std::to_string(i), true);

  prune_settled_jobs(services);
  EXPECT_EQ(table.jobs.size(), kMaxJobs - 1);  // room for the job being admitted
  EXPECT_FALSE(table.jobs.contains("r-1:plain-0"));
  EXPECT_TRUE(table.jobs.contains("r-1:plain-1"));
  for (const char* kept : {"r-1:answered", "r-1:probe", "r-1:running"}) EXPECT_TRUE(table.jobs.contains(kept)) << kept;
  // The pruned job's runner is handed over for joining.
  ASSERT_EQ(services.system_one_threads.size(), 1u);
  EXPECT_FALSE(oldest_plain->worker.has_value());

  // Below the bound nothing goes.
  prune_settled_jobs(services);
  EXPECT_EQ(table.jobs.size(), kMaxJobs - 1);

  // With nothing prunable the table stays as it is.
  ManagedServices busy;
  for (std::size_t i = 0; i < kMaxJobs; ++i) {
    auto job = job_of(binding, std::to_string(i), true);
    job->answers = json::Object{};
    actor_state(busy).jobs.emplace(std::to_string(i), job);
  }
  prune_settled_jobs(busy);
  EXPECT_EQ(actor_state(busy).jobs.size(), kMaxJobs);
}

// ---------------------------------------------------------------- through the supervisor

using testing::apple_gpu;
using testing::system_one_ports;

// The model fingerprint the built-in corpus names for the MLX model.
std::optional<std::string> corpus_fingerprint() {
  auto value = corpus();
  if (!value) return std::nullopt;
  const json::Value* fingerprints = value->find("artifact_fingerprints");
  const json::Value* fingerprint = fingerprints != nullptr ? fingerprints->find(kMlxModel) : nullptr;
  if (fingerprint == nullptr || !fingerprint->is_string()) return std::nullopt;
  return fingerprint->as_string();
}

// A system-one engine instance started by the supervisor with a GPU
// admission for the model.
struct Engine {
  ManagedSession s{system_one_ports(), {}, apple_gpu()};
  std::string receipt;
  std::string model_fingerprint;

  explicit Engine(std::string fingerprint = corpus_fingerprint().value_or(std::string(64, 'b')),
                  std::string_view host = "127.0.0.1")
      : model_fingerprint(std::move(fingerprint)) {
    const auto port = free_port();
    Start start{.args = {"--stay"},
                .endpoint = "http://" + std::string(host) + ":" + std::to_string(port),
                .log_path = s.log("engine.log").string()};
    start.extra = R"("gpu_device":"mps","lane":"system_one","gpu_admission":{"model_id":"norrel-flash",)"
                  R"("model_fingerprint":")" + model_fingerprint + R"(","engine_fingerprint":")" + kEngineFingerprint +
                  R"(","context_window_tokens":16384,"total_kv_tokens":16384,"max_parallel_requests":1,)"
                  R"("required_gpu_bytes":1073741824,"safety_margin_bytes":0})";
    auto accepted = s.call("start_llama", start.members());
    EXPECT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
    receipt = ManagedSession::receipt_of(accepted);
  }

  void mark_ready() {
    auto ready = s.call("mark_gpu_ready", R"("lane":"system_one",)" + receipt_member(receipt));
    EXPECT_EQ(reason_of(ready), "managed_llama_running") << json::write(ready);
  }

  std::string members(std::string_view purpose = "find_by_meaning") const {
    return R"("contract":"kelto.system_one.v1","binding":)" + binding_text(receipt, purpose);
  }
  std::string job_members(std::string_view request_id, std::string_view purpose = "find_by_meaning") const {
    return members(purpose) + R"(,"request_id":")" + std::string(request_id) + "\"";
  }

  // The qualified runtime as a qualification leaves it.
  std::string install_runtime(std::string_view qualification_id = "q-1") {
    auto locked = s.state().services.lock(kPoisoned);
    auto& runtime = actor_state(**locked).runtime.emplace();
    runtime.binding = binding_for(receipt);
    runtime.artifact_fingerprint = model_fingerprint;
    runtime.engine_fingerprint = kEngineFingerprint;
    runtime.pending_qualification_id = "pending";
    runtime.pending_qualification_fingerprint = "pending-fingerprint";
    runtime.engine = *json::parse(R"({"model":{"name":"engine"}})");
    json::Value record = json::Object{};
    record.push("qualification_fingerprint", std::string(qualification_id));
    record.push("cases", 8);
    runtime.qualifications["find_by_meaning"] = record;
    record.push("model", *runtime.engine.find("model"));
    record.push("runtime_generation", "g1");
    return digest(record);
  }

  json::Value begin(std::string_view request_id, std::string_view fingerprint, std::uint64_t timeout_ms = 30'000,
                    const std::string& request = request_text()) {
    return s.call("system_one_begin", job_members(request_id) + R"(,"qualification_id":"q-1",)" +
                                          R"("qualification_fingerprint":")" + std::string(fingerprint) +
                                          R"(","timeout_ms":)" + std::to_string(timeout_ms) + R"(,"request":)" + request);
  }

  void add_job(const std::string& request_id, bool settled) {
    auto locked = s.state().services.lock(kPoisoned);
    actor_state(**locked).jobs.emplace(receipt + ":" + request_id, job_of(binding_for(receipt), request_id, settled));
  }
};

const json::Value* body_of(const json::Value& answer) { return answer.find("system_one"); }

TEST(SystemOneSupervisor, OwnershipOnLinux) {
  Engine e;
  ASSERT_FALSE(e.receipt.empty());
  // No engine of this receipt; a binding that does not read.
  EXPECT_EQ(reason_of(e.s.call("system_one_status", R"("contract":"kelto.system_one.v1","binding":)" +
                                                        binding_text("someone-else"))),
            "system_one_local_runtime_changed");
  EXPECT_EQ(reason_of(e.s.call("system_one_status", R"("contract":"kelto.system_one.v1","binding":{})")),
            "system_one_request_invalid");
  // The reservation is still pending: no engine reaches a resident
  // reservation on its own here.
  EXPECT_EQ(reason_of(e.s.call("system_one_status", e.members())), "system_one_local_engine_unqualified");
  e.mark_ready();
  auto status = e.s.call("system_one_status", e.members());
  ASSERT_EQ(kind_of(status), "status") << json::write(status);
  EXPECT_EQ(body_of(status)->find("reason_code")->as_string(), "system_one_local_calibration_required");
}

TEST(SystemOneSupervisor, ArtifactsOtherThanTheCorpusNames) {
  ASSERT_TRUE(corpus_fingerprint()) << "the built-in corpus is not readable";
  Engine e(std::string(64, '0'));
  e.mark_ready();
  EXPECT_EQ(reason_of(e.s.call("system_one_status", e.members())), "system_one_local_artifacts_unqualified");
}

TEST(SystemOneSupervisor, StoppingAnEngineWithUnsettledWork) {
  Engine e;
  e.add_job("1" + kZeros.substr(1), false);
  e.add_job(kZeros, true);
  EXPECT_EQ(reason_of(e.s.call("stop_llama", R"("lane":"system_one","require_idle":true,)" + receipt_member(e.receipt))),
            "local_runtime_busy");
  e.install_runtime();
  EXPECT_EQ(reason_of(e.s.call("stop_llama", R"("lane":"system_one",)" + receipt_member(e.receipt))),
            "managed_llama_stopped");
  {
    auto locked = e.s.state().services.lock(kPoisoned);
    EXPECT_TRUE(actor_state(**locked).jobs.empty());
    EXPECT_FALSE(actor_state(**locked).runtime.has_value());
  }
  EXPECT_EQ(reason_of(e.s.call("system_one_poll", e.job_members(kZeros))), "system_one_local_runtime_changed");
}

TEST(SystemOneSupervisor, OwnedProcessDeadSettlesAndHandsOverRunners) {
  ManagedServices services;
  SystemOneState& table = actor_state(services);
  auto mine = job_of(binding_for("r-1"), kZeros, false);
  mine->answers = json::Object{};
  mine->worker.emplace([] {});
  auto other = job_of(binding_for("r-2"), kZeros, false);
  table.jobs.emplace("r-1:" + kZeros, mine);
  table.jobs.emplace("r-2:" + kZeros, other);
  table.runtime.emplace();
  table.runtime->binding = binding_for("r-1");
  EXPECT_TRUE(system_one_has_unsettled(services, "r-1"));
  EXPECT_FALSE(system_one_has_unsettled(services, "r-3"));

  auto threads = system_one_owned_process_dead(services, "r-1");
  ASSERT_EQ(threads.size(), 1u);
  threads[0].join();
  EXPECT_TRUE(mine->settled && mine->runtime_changed && mine->qualification_aborted && mine->cancel_requested);
  EXPECT_EQ(mine->job_state, "cancelled");
  EXPECT_EQ(mine->job_reason, "system_one_local_runtime_changed");
  EXPECT_FALSE(mine->answers.has_value());
  EXPECT_EQ(table.jobs.size(), 1u);
  EXPECT_FALSE(table.runtime.has_value());
  EXPECT_FALSE(system_one_has_unsettled(services, "r-1"));
  // A job whose lock is poisoned answers "unsettled" for every engine.
  other->poisoned = true;
  EXPECT_TRUE(system_one_has_unsettled(services, "r-1"));
  EXPECT_TRUE(system_one_owned_process_dead(services, "r-2").empty());
  EXPECT_EQ(table.jobs.size(), 1u);
}

// The ready paths need the corpus to vouch for the engine's artifacts.
class SystemOneReady : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(corpus_fingerprint()) << "the built-in corpus is not readable";
    engine_.emplace();
    engine_->mark_ready();
  }
  Engine& e() { return *engine_; }
  std::optional<Engine> engine_;
};

TEST_F(SystemOneReady, StatusFollowsTheRuntime) {
  auto status = e().s.call("system_one_status", e().members());
  EXPECT_EQ(body_of(status)->find("reason_code")->as_string(), "system_one_local_calibration_required");
  e().install_runtime();
  status = e().s.call("system_one_status", e().members());
  ASSERT_EQ(kind_of(status), "status") << json::write(status);
  EXPECT_EQ(body_of(status)->find("state")->as_string(), "ready");
  EXPECT_EQ(body_of(status)->find("qualification")->find("qualification_fingerprint")->as_string(), "q-1");
  json::Value binding = *json::parse(binding_text(e().receipt));
  binding.normalize();
  EXPECT_EQ(*body_of(status)->find("binding"), binding);
  // Another purpose on the same runtime has no record yet.
  status = e().s.call("system_one_status", e().members("workflow_page_read"));
  EXPECT_EQ(body_of(status)->find("reason_code")->as_string(), "system_one_local_calibration_required");
  // A job past its deadline makes the engine unavailable.
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    auto job = job_of(binding_for(e().receipt), kZeros, false);
    job->deadline = std::chrono::steady_clock::now() - 1ms;
    actor_state(**locked).jobs.emplace(e().receipt + ":" + kZeros, job);
  }
  status = e().s.call("system_one_status", e().members());
  EXPECT_EQ(body_of(status)->find("reason_code")->as_string(), "system_one_unavailable");
}

TEST_F(SystemOneReady, BeginPollCancel) {
  const std::string fingerprint = e().install_runtime();
  EXPECT_EQ(reason_of(e().begin(kZeros, "wrong")), "system_one_local_runtime_changed");
  for (std::uint64_t timeout : {0ull, 30'001ull}) {
    EXPECT_EQ(reason_of(e().begin(kZeros, fingerprint, timeout)), "system_one_request_invalid") << timeout;
  }
  auto begun = e().begin(kZeros, fingerprint);
  ASSERT_EQ(kind_of(begun), "status") << json::write(begun);
  EXPECT_EQ(body_of(begun)->find("state")->as_string(), "queued");
  EXPECT_EQ(body_of(begun)->find("contract")->as_string(), "kelto.system_one.v1");
  EXPECT_TRUE(body_of(begun)->find("settlement_fingerprint")->is_null());

  // The same begin again answers the same job; another request under the
  // id does not.
  auto again = e().begin(kZeros, fingerprint);
  EXPECT_EQ(body_of(again)->find("request_id")->as_string(), kZeros) << json::write(again);
  EXPECT_EQ(reason_of(e().begin(kZeros, fingerprint, 30'000,
                                request_text(R"({"other":{"type":"noul","instructions":"i"}})"))),
            "system_one_local_runtime_changed");

  // The runner settles the job; a poll reads it, a poll under another
  // owner or of an unknown id does not.
  ASSERT_TRUE(eventually([&] {
    auto polled = e().s.call("system_one_poll", e().job_members(kZeros));
    return body_of(polled) != nullptr && body_of(polled)->find("settlement_fingerprint")->is_string();
  }));
  std::string other_owner = R"("contract":"kelto.system_one.v1","binding":)" +
                            binding_text(e().receipt, "find_by_meaning", "w2") + R"(,"request_id":")" + kZeros + "\"";
  EXPECT_EQ(reason_of(e().s.call("system_one_poll", other_owner)), "system_one_local_runtime_changed");
  EXPECT_EQ(reason_of(e().s.call("system_one_poll", e().job_members(std::string(32, '1')))),
            "system_one_local_runtime_changed");
  EXPECT_EQ(reason_of(e().s.call("system_one_poll", e().job_members("X"))), "system_one_request_invalid");

  // A second job while one is unsettled is refused; once settled, admitted.
  e().add_job(std::string(32, '2'), false);
  EXPECT_EQ(reason_of(e().begin(std::string(32, '3'), fingerprint)), "system_one_overloaded");

  // A cancel ahead of its begin leaves a cancelled placeholder that the
  // begin then answers without starting anything.
  const std::string early(32, '4');
  auto cancelled = e().s.call("system_one_cancel", e().job_members(early));
  ASSERT_EQ(kind_of(cancelled), "status") << json::write(cancelled);
  EXPECT_EQ(body_of(cancelled)->find("state")->as_string(), "cancelled");
  EXPECT_EQ(body_of(cancelled)->find("reason_code")->as_string(), "system_one_cancelled");
  auto late = e().begin(early, fingerprint);
  EXPECT_EQ(body_of(late)->find("state")->as_string(), "cancelled") << json::write(late);

  // Cancelling the unsettled job moves it to "cancelling".
  auto cancelling = e().s.call("system_one_cancel", e().job_members(std::string(32, '2')));
  EXPECT_EQ(body_of(cancelling)->find("state")->as_string(), "cancelling");
}

TEST_F(SystemOneReady, OwnershipEdges) {
  auto calibration = [](const json::Value& status) {
    const json::Value* body = body_of(status);
    return body != nullptr ? body->find("reason_code")->as_string() : reason_of(status);
  };
  // An engine addressed as localhost is bound to the loopback address.
  Engine local(*corpus_fingerprint(), "localhost");
  local.mark_ready();
  EXPECT_EQ(calibration(local.s.call("system_one_status", local.members())), "system_one_local_calibration_required");
  {
    auto locked = local.s.state().services.lock(kPoisoned);
    (*locked)->incumbent(ServiceKind::llama_system_one)->endpoint = "http://localhost";
  }
  EXPECT_EQ(reason_of(local.s.call("system_one_status", local.members())), "system_one_local_engine_unqualified");

  // A CUDA binding does not match a Metal reservation.
  std::string cuda = e().members();
  cuda.replace(cuda.find(kMlxModel), kMlxModel.size(), kGgufModel);
  cuda.replace(cuda.find("\"apple_silicon\""), 15, "\"nvidia_cuda\"");
  EXPECT_EQ(reason_of(e().s.call("system_one_status", cuda)), "system_one_local_engine_unqualified");

  // The runner's view: the authority's token and endpoint while the runtime
  // holds, "runtime changed" once it does not.
  e().install_runtime();
  auto job = job_of(binding_for(e().receipt), kZeros, false);
  job->session_id = e().s.gate().session_id;
  auto current = job_current(e().s.state(), job);
  ASSERT_TRUE(current) << current.error();
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    const auto& authority = (*locked)->worker_authorities.at(e().receipt);
    EXPECT_EQ(current->api_key, authority.token);
    EXPECT_EQ(current->base_url, authority.authority.find("endpoint")->as_string());
    EXPECT_EQ(current->scope, authority.authority);
  }
  job->session_id = "another-session";
  EXPECT_EQ(job_current(e().s.state(), job).error(), "system_one_local_runtime_changed");
  job->session_id = e().s.gate().session_id;
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    actor_state(**locked).runtime->engine_fingerprint = std::string(64, '1');
  }
  EXPECT_EQ(reason_of(e().s.call("system_one_status", e().members())), "system_one_local_runtime_changed");
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    actor_state(**locked).runtime.reset();
  }
  EXPECT_EQ(job_current(e().s.state(), job).error(), "system_one_local_runtime_changed");
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    (*locked)->worker_authorities.at(e().receipt).retiring = true;
  }
  EXPECT_EQ(reason_of(e().s.call("system_one_status", e().members())), "system_one_local_runtime_changed");
}

TEST_F(SystemOneReady, ProbesOfThePendingQualification) {
  const Binding binding = binding_for(e().receipt);
  const json::Value overflow = overflow_request(kMlxModel);
  auto allowed = allowed_probe(binding, overflow);
  ASSERT_TRUE(allowed && *allowed) << "the qualification probes are not readable";
  e().install_runtime();
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    actor_state(**locked).runtime->qualifications.clear();
  }
  auto probe = [&](const std::string& id, const std::string& request) {
    return e().s.call("system_one_begin", e().job_members(id) +
                                              R"(,"qualification_id":"pending","qualification_fingerprint":)"
                                              R"("pending-fingerprint","timeout_ms":30000,"request":)" + request);
  };
  auto settled = [&](const std::string& id) {
    return eventually([&] {
      auto polled = e().s.call("system_one_poll", e().job_members(id));
      return body_of(polled) != nullptr && body_of(polled)->find("settlement_fingerprint")->is_string();
    });
  };
  EXPECT_EQ(reason_of(probe(kZeros, request_text())), "system_one_request_invalid");
  // Ten begun probes per binding and pending qualification.
  for (int i = 0; i < 10; ++i) {
    const std::string id = std::string(31, '0') + std::to_string(i);
    auto begun = probe(id, json::write(overflow));
    ASSERT_EQ(kind_of(begun), "status") << json::write(begun);
    ASSERT_TRUE(settled(id)) << i;
  }
  EXPECT_EQ(reason_of(probe(std::string(32, 'a'), json::write(overflow))), "system_one_overloaded");
  // One cancel placeholder per binding and pending qualification.
  auto cancelled = e().s.call("system_one_cancel", e().job_members(std::string(32, 'b')));
  EXPECT_EQ(body_of(cancelled)->find("state")->as_string(), "cancelled");
  EXPECT_EQ(reason_of(e().s.call("system_one_cancel", e().job_members(std::string(32, 'c')))),
            "system_one_overloaded");
}

TEST_F(SystemOneReady, AdmissionPrunesSettledJobs) {
  const std::string fingerprint = e().install_runtime();
  {
    auto locked = e().s.state().services.lock(kPoisoned);
    auto& table = actor_state(**locked);
    for (std::size_t i = 0; i < kMaxJobs; ++i) {
      auto id = std::to_string(100000 + i);
      auto job = job_of(binding_for(e().receipt), id, true);
      job->sequence = table.next_sequence++;
      table.jobs.emplace(e().receipt + ":" + id, job);
    }
  }
  auto begun = e().begin(kZeros, fingerprint);
  ASSERT_EQ(kind_of(begun), "status") << json::write(begun);
  auto locked = e().s.state().services.lock(kPoisoned);
  auto& table = actor_state(**locked);
  EXPECT_EQ(table.jobs.size(), kMaxJobs);
  EXPECT_FALSE(table.jobs.contains(e().receipt + ":100000"));
  EXPECT_TRUE(table.jobs.contains(e().receipt + ":" + kZeros));
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
