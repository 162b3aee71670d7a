// Qualification of the local engine: prepare records a runtime and hands
// out its permit, commit turns a true experiment into records, abort ends a
// pending qualification. The phases run on a services table of their own;
// the ownership checks before them are the actor's and tested with it.

#include <regex>

#include "kelto_core/sha256.hpp"
#include "system_one_support.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

using testing::ProbeFixture;
using testing::hex64;
using testing::make_binding;
using testing::object_of;
using testing::parse_json;

constexpr std::string_view kChanged = "system_one_local_runtime_changed";

const json::Value& permit_of(const json::Value& answer) { return *answer.find("permit"); }
std::string permit_id(const json::Value& answer) { return permit_of(answer).find("qualification_id")->as_string(); }

json::Value commit_payload(const ProbeFixture& f, const std::string& id) {
  return object_of({{"phase", "commit"}, {"qualification_id", id}, {"experiment", f.experiment}});
}

TEST(SystemOneQualification, PrepareRecordsTheEngineAndItsPermit) {
  ManagedServices services;
  const auto binding = make_binding(kGgufModel);
  const OwnedEngine engine{hex64('1'), hex64('2'), "http://127.0.0.1:41000"};
  auto answer = prepare_qualification(services, binding, engine, ProbeFixture::prepare_payload());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->find("state")->as_string(), "qualifying");

  const auto& runtime = *actor_state(services).runtime;
  const auto& identity = *permit_of(*answer).find("identity");
  EXPECT_EQ(identity, runtime.engine);
  const auto corpus_model = *corpus().value().find("models")->find(kGgufModel);
  const auto expected = object_of({
      {"model", corpus_model},
      {"artifact_fingerprint", hex64('1')},
      {"engine_fingerprint", hex64('2')},
      {"adapter_fingerprint", compiled_adapter_fingerprint().value()},
      {"runtime_generation", "generation-1"},
      {"native_receipt_fingerprint", sha256_hex(binding.receipt).value()},
      {"owner", object_of({{"profile_id", "profile-1"},
                           {"account_id", "account-1"},
                           {"tenant_id", "tenant-1"},
                           {"workspace_id", "workspace-1"}})},
      {"gpu", "cuda"},
      {"context_tokens", std::uint64_t{16384}},
  });
  EXPECT_TRUE(same_json(identity, expected)) << json::write(identity);

  const auto id = permit_id(*answer);
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(id, runtime.pending_qualification_id);
  const auto qualification =
      object_of({{"contract", "kelto.system_one.v1"}, {"identity", digest(expected)}, {"permit", id}});
  EXPECT_EQ(permit_of(*answer).find("qualification_fingerprint")->as_string(), digest(qualification));
  EXPECT_EQ(runtime.pending_qualification_fingerprint, digest(qualification));
  EXPECT_TRUE(runtime.qualifications.empty());
  EXPECT_FALSE(runtime.invalidated);
}

TEST(SystemOneQualification, EngineGpuFollowsTheTarget) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"nvidia_cuda", "cuda"}, {"apple_silicon_compat", "metal"}, {"apple_silicon", "metal"}};
  for (const auto& [target, gpu] : table) {
    ManagedServices services;
    auto binding = make_binding(target == "apple_silicon" ? kMlxModel : kGgufModel);
    binding.runtime_target = std::string(target);
    auto answer = prepare_qualification(services, binding, {hex64('1'), hex64('2'), "http://127.0.0.1:1"},
                                        ProbeFixture::prepare_payload());
    ASSERT_TRUE(answer.has_value()) << target;
    EXPECT_EQ(permit_of(*answer).find("identity")->find("gpu")->as_string(), gpu) << target;
  }
}

TEST(SystemOneQualification, PrepareAgainAnswersTheSamePermitForTheSameEngine) {
  ProbeFixture f;
  const auto first = f.runtime().pending_qualification_id;
  auto again = prepare_qualification(f.services, f.binding, f.engine, ProbeFixture::prepare_payload());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(permit_id(*again), first);

  auto other_purpose = f.binding;
  other_purpose.purpose = "workflow_page_read";
  auto same_base = prepare_qualification(f.services, other_purpose, f.engine, ProbeFixture::prepare_payload());
  ASSERT_TRUE(same_base.has_value());
  EXPECT_EQ(permit_id(*same_base), first);

  auto other_generation = f.binding;
  other_generation.runtime_generation = "generation-2";
  auto refused = prepare_qualification(f.services, other_generation, f.engine, ProbeFixture::prepare_payload());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), kChanged);
  EXPECT_EQ(f.runtime().pending_qualification_id, first);
}

TEST(SystemOneQualification, PrepareRefusals) {
  {  // An adapter that differs in one character leaves no runtime.
    ManagedServices services;
    auto fingerprint = compiled_adapter_fingerprint().value();
    fingerprint[0] = fingerprint[0] == '0' ? '1' : '0';
    auto refused = prepare_qualification(services, make_binding(kGgufModel), {hex64('1'), hex64('2'), "x"},
                                         object_of({{"phase", "prepare"}, {"adapter_fingerprint", fingerprint}}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), kChanged);
    EXPECT_FALSE(actor_state(services).runtime.has_value());
  }
  {  // The engine still runs a job.
    ManagedServices services;
    auto binding = make_binding(kGgufModel);
    auto job = std::make_shared<Job>();
    job->binding = binding;
    actor_state(services).jobs.emplace(testing::key_of(binding, std::string(32, '0')), job);
    auto refused =
        prepare_qualification(services, binding, {hex64('1'), hex64('2'), "x"}, ProbeFixture::prepare_payload());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "system_one_overloaded");
    EXPECT_FALSE(actor_state(services).runtime.has_value());
  }
}

TEST(SystemOneQualification, CommitStoresRecordsAndRetiresProbeAnswers) {
  ProbeFixture f;
  const auto id = f.runtime().pending_qualification_id;
  auto wrong = commit_qualification(f.services, f.binding, f.engine, commit_payload(f, hex64('0')));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code(), kChanged);

  auto committed = commit_qualification(f.services, f.binding, f.engine, commit_payload(f, id));
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(committed->find("state")->as_string(), "qualified");
  EXPECT_EQ(f.runtime().qualifications.size(), 2u);
  for (const auto& job : f.jobs) {
    EXPECT_TRUE(job->qualification_aborted);
    EXPECT_FALSE(job->observation.has_value());
    EXPECT_FALSE(job->answers.has_value());
  }
  // The permit stays valid, but the kept answers are gone.
  auto second = commit_qualification(f.services, f.binding, f.engine, commit_payload(f, id));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code(), "system_one_local_calibration_required");
  EXPECT_EQ(f.runtime().qualifications.size(), 2u);
}

TEST(SystemOneQualification, FailedCommitLeavesThePendingQualification) {
  ProbeFixture f;
  const auto id = f.runtime().pending_qualification_id;
  auto broken = commit_payload(f, id);
  testing::set_member(*broken.find("experiment"), "identity_fingerprint", hex64('0'));
  ASSERT_FALSE(commit_qualification(f.services, f.binding, f.engine, broken).has_value());
  EXPECT_TRUE(f.runtime().qualifications.empty());
  EXPECT_TRUE(f.job(0).observation.has_value());
  EXPECT_TRUE(commit_qualification(f.services, f.binding, f.engine, commit_payload(f, id)).has_value());
}

TEST(SystemOneQualification, AbortInvalidatesAndCancelsItsProbes) {
  ProbeFixture f;
  const auto id = f.runtime().pending_qualification_id;
  // Another qualification's probe is left alone.
  auto foreign = std::make_shared<Job>();
  foreign->binding = f.binding;
  foreign->probe_qualification_id = hex64('9');
  foreign->answers = json::Value(1);
  foreign->settled = true;
  f.actor().jobs.emplace(testing::key_of(f.binding, std::string(32, 'f')), foreign);

  const json::Value wrong(hex64('0'));
  auto refused = abort_qualification(f.actor(), f.binding, &wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), kChanged);
  EXPECT_FALSE(f.runtime().invalidated);
  EXPECT_FALSE(abort_qualification(f.actor(), f.binding, nullptr).has_value());
  auto other_generation = f.binding;
  other_generation.runtime_generation = "generation-2";
  const json::Value right(id);
  EXPECT_FALSE(abort_qualification(f.actor(), other_generation, &right).has_value());

  ASSERT_TRUE(abort_qualification(f.actor(), f.binding, &right).has_value());
  EXPECT_TRUE(f.runtime().invalidated);
  for (const auto& job : f.jobs) {
    EXPECT_TRUE(job->cancel_requested);
    EXPECT_TRUE(job->qualification_aborted);
    EXPECT_FALSE(job->observation.has_value());
    EXPECT_FALSE(job->answers.has_value());
    EXPECT_TRUE(job->settled);  // a settled probe keeps its state
  }
  EXPECT_EQ(f.job(0).job_state, "completed");
  EXPECT_FALSE(foreign->cancel_requested);
  EXPECT_TRUE(foreign->answers.has_value());

  // An invalidated runtime can be aborted again but not committed.
  EXPECT_TRUE(abort_qualification(f.actor(), f.binding, &right).has_value());
  auto commit = commit_qualification(f.services, f.binding, f.engine, commit_payload(f, id));
  ASSERT_FALSE(commit.has_value());
  EXPECT_EQ(commit.error().code(), kChanged);

  // Prepare replaces it with a new qualification.
  auto again = prepare_qualification(f.services, f.binding, f.engine, ProbeFixture::prepare_payload());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(permit_id(*again), id);
  EXPECT_FALSE(f.runtime().invalidated);
}

TEST(SystemOneQualification, EmptySlotRefusesCommitAndAbort) {
  ManagedServices services;
  const auto binding = make_binding(kGgufModel);
  const json::Value id(hex64('0'));
  EXPECT_EQ(abort_qualification(actor_state(services), binding, &id).error().code(), kChanged);
  auto commit = commit_qualification(services, binding, {hex64('1'), hex64('2'), "x"},
                                     object_of({{"phase", "commit"}, {"qualification_id", id}, {"experiment", json::Object{}}}));
  EXPECT_EQ(commit.error().code(), kChanged);
}

TEST(SystemOneQualification, PhaseObjectForms) {
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {R"({"phase":"prepare","adapter_fingerprint":"x"})", "prepare"},
      {R"({"phase":"commit","qualification_id":"x","experiment":{}})", "commit"},
      {R"({"phase":"abort","qualification_id":"x"})", "abort"},
      {R"({"phase":"abort","qualification_id":"x","qualification_id":"y"})", "abort"},
      {R"({"phase":"prepare","adapter_fingerprint":"x","extra":1})", ""},
      {R"({"phase":"commit","qualification_id":"x"})", ""},
      {R"({"phase":"abort"})", ""},
      {R"({"phase":"rollback","qualification_id":"x"})", ""},
      {R"({"phase":7,"qualification_id":"x"})", ""},
      {R"({"qualification_id":"x","experiment":{}})", ""},
      {R"(["phase","abort"])", ""},
      {"null", ""},
  };
  for (const auto& [text, phase] : table) {
    auto read = qualification_phase(parse_json(text));
    if (phase.empty()) {
      ASSERT_FALSE(read.has_value()) << text;
      EXPECT_EQ(read.error().code(), "system_one_request_invalid") << text;
    } else {
      ASSERT_TRUE(read.has_value()) << text;
      EXPECT_EQ(*read, phase) << text;
    }
  }
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
