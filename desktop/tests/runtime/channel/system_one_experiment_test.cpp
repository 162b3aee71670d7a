// The experiment a runtime commits is checked against the desktop's own job
// records; each rule is broken once on an otherwise true experiment.

#include <functional>
#include <regex>

#include "system_one_support.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

using testing::ProbeFixture;
using testing::erase_member;
using testing::hex64;
using testing::object_of;
using testing::set_member;

constexpr std::string_view kCalibration = "system_one_local_calibration_required";
constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";

// Observation indices: workflow_page_read 0-10, find_by_meaning 11-21.
constexpr std::size_t kCorpus = 2, kOverflow = 8, kBefore = 9, kAfter = 10, kFind = 11;

TEST(SystemOneExperiment, TrueExperimentGivesOneRecordPerPurpose) {
  for (auto model : {kGgufModel, kMlxModel}) {
    ProbeFixture f(model);
    auto records = f.validate();
    ASSERT_TRUE(records.has_value()) << model << ": " << records.error();
    ASSERT_EQ(records->size(), 2u);
    const auto& find = records->at("find_by_meaning");
    const auto& wf = records->at("workflow_page_read");
    EXPECT_EQ(find.find("base_url")->as_string(), "http://127.0.0.1:41000/v1");
    EXPECT_EQ(find.find("gpu")->as_string(), model == kMlxModel ? "metal" : "cuda");
    EXPECT_EQ(find.find("adapter_fingerprint")->as_string(), compiled_adapter_fingerprint().value());
    EXPECT_EQ(find.find("artifact_fingerprint")->as_string(), hex64('1'));
    EXPECT_EQ(find.find("engine_fingerprint")->as_string(), hex64('2'));
    EXPECT_EQ(find.find("authenticated")->as_bool(), true);
    EXPECT_EQ(find.find("decision_head")->as_bool(), true);
    EXPECT_EQ(find.find("context_tokens")->as_unsigned(), 16384u);
    EXPECT_EQ(*find.find("calibration"), f.calibration(1));
    EXPECT_EQ(find.as_object().size(), 10u);
    const auto& token = find.find("qualification_fingerprint")->as_string();
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(token, wf.find("qualification_fingerprint")->as_string());
  }
}

struct Mutation {
  std::string_view name;
  std::function<void(ProbeFixture&)> apply;
  std::string_view expected;  // empty: still accepted
};

void on_observation(ProbeFixture& f, std::size_t i, std::string_view key, json::Value value) {
  set_member(f.observation(i), key, std::move(value));
}

const std::vector<Mutation>& mutations() {
  static const std::vector<Mutation> table = {
      // The experiment's form.
      {"extra top-level member", [](ProbeFixture& f) { f.experiment.push("note", "x"); }, kCalibration},
      {"identity of another engine record",
       [](ProbeFixture& f) { set_member(f.experiment, "identity_fingerprint", hex64('0')); }, kCalibration},
      {"21 observations", [](ProbeFixture& f) { f.experiment.find("observations")->as_array().pop_back(); },
       kCalibration},
      {"one calibration", [](ProbeFixture& f) { f.experiment.find("calibrations")->as_array().pop_back(); },
       kCalibration},
      {"experiment not an object", [](ProbeFixture& f) { f.experiment = json::Array{}; }, kCalibration},
      {"calibrations in the other order",
       [](ProbeFixture& f) {
         auto& c = f.experiment.find("calibrations")->as_array();
         std::swap(c[0], c[1]);
       },
       ""},
      {"purposes in the other order",
       [](ProbeFixture& f) {
         auto& o = f.experiment.find("observations")->as_array();
         std::rotate(o.begin(), o.begin() + 11, o.end());
         f.seal();
       },
       kCalibration},
      // Request ids.
      {"request id reused across purposes",
       [](ProbeFixture& f) {
         on_observation(f, kFind, "request_id", f.job(0).request_id);
         f.seal();
       },
       kCalibration},
      {"request id in upper case",
       [](ProbeFixture& f) {
         std::string id = f.job(0).request_id;
         id.back() = 'A';
         on_observation(f, 0, "request_id", id);
         f.seal();
       },
       kCalibration},
      {"request id of no job",
       [](ProbeFixture& f) {
         on_observation(f, 0, "request_id", std::string(32, 'f'));
         f.seal();
       },
       kCalibration},
      // The job the observation names.
      {"job begun under an earlier qualification",
       [](ProbeFixture& f) { f.job(3).probe_qualification_id = hex64('9'); }, kCalibration},
      {"job of another purpose", [](ProbeFixture& f) { f.job(3).binding.purpose = "find_by_meaning"; },
       kCalibration},
      {"job not a probe", [](ProbeFixture& f) { f.job(3).qualification_probe = false; }, kCalibration},
      {"job abandoned", [](ProbeFixture& f) { f.job(3).abandoned = true; }, kCalibration},
      {"job's engine changed", [](ProbeFixture& f) { f.job(3).runtime_changed = true; }, kCalibration},
      {"cancel-after job still cancelling",
       [](ProbeFixture& f) {
         f.job(kAfter).settled = false;
         f.job(kAfter).job_state = "cancelling";
         on_observation(f, kAfter, "terminal_state", "cancelling");
         f.seal();
       },
       kCalibration},
      {"job lock poisoned", [](ProbeFixture& f) { f.job(kFind).poisoned = true; }, "system_one_unavailable"},
      // Counts and fingerprints against the job.
      {"settlement fingerprint of another outcome",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "settlement_fingerprint", hex64('0'));
         f.seal();
       },
       kCalibration},
      {"wire requests claimed for an undispatched job",
       [](ProbeFixture& f) {
         on_observation(f, kBefore, "wire_requests", std::uint64_t{1});
         f.seal();
       },
       kCalibration},
      {"request bytes off by one",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "request_bytes", f.job(kCorpus).request_bytes + 1);
         f.seal();
       },
       kCalibration},
      {"request fingerprint of another request",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "request_fingerprint", hex64('0'));
         f.seal();
       },
       kCalibration},
      {"job begun with another request", [](ProbeFixture& f) { f.job(kCorpus).request_fingerprint = hex64('0'); },
       kCalibration},
      // Corpus cases.
      {"case id of another case",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "case_id", "wf-fit-pickup");
         f.seal();
       },
       kCalibration},
      {"corpus case not completed",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "terminal_state", "failed");
         f.seal();
       },
       kCalibration},
      {"corpus job failed", [](ProbeFixture& f) { f.job(kCorpus).job_state = "failed"; }, kCalibration},
      {"corpus job never dispatched", [](ProbeFixture& f) { f.job(kCorpus).dispatched = false; }, kCalibration},
      {"response fingerprint of another body",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "response_fingerprint", hex64('0'));
         f.seal();
       },
       kCalibration},
      {"response fingerprint null while the job holds one",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "response_fingerprint", nullptr);
         f.seal();
       },
       kCalibration},
      {"response fingerprint null on both sides",
       [](ProbeFixture& f) {
         f.job(kCorpus).response_fingerprint.reset();
         on_observation(f, kCorpus, "response_fingerprint", nullptr);
         on_observation(f, kCorpus, "settlement_fingerprint",
                        *job_snapshot(f.job(kCorpus)).value().find("settlement_fingerprint"));
         f.seal();
       },
       ""},
      {"input tokens other than the engine counted",
       [](ProbeFixture& f) {
         on_observation(f, kCorpus, "input_tokens", std::uint64_t{1});
         f.seal();
       },
       kCalibration},
      {"corpus observation with a tenth member",
       [](ProbeFixture& f) {
         f.observation(kCorpus).push("reason_code", nullptr);
         f.seal();
       },
       kCalibration},
      {"corpus observation without its answer kept", [](ProbeFixture& f) { f.job(kCorpus).observation.reset(); },
       kCalibration},
      {"kept answer that fails the case check",
       [](ProbeFixture& f) { set_member(*f.job(kCorpus).observation, "model", "another-model"); }, kUnqualified},
      // Protocol probes.
      {"overflow job failed for another reason",
       [](ProbeFixture& f) { f.job(kOverflow).job_reason = "system_one_unavailable"; }, kCalibration},
      {"overflow case id of the other purpose",
       [](ProbeFixture& f) {
         on_observation(f, kOverflow, "case_id", "find_by_meaning-overflow");
         f.seal();
       },
       kCalibration},
      {"overflow observation with a ninth member",
       [](ProbeFixture& f) {
         f.observation(kOverflow).push("input_tokens", nullptr);
         f.seal();
       },
       kCalibration},
      {"cancel-before job that was dispatched",
       [](ProbeFixture& f) {
         f.job(kBefore).dispatched = true;
         on_observation(f, kBefore, "wire_requests", std::uint64_t{1});
         on_observation(f, kBefore, "settlement_fingerprint",
                        *job_snapshot(f.job(kBefore)).value().find("settlement_fingerprint"));
         f.seal();
       },
       kCalibration},
      {"cancel-after reporting another state than the job's",
       [](ProbeFixture& f) {
         on_observation(f, kAfter, "terminal_state", "completed");
         f.seal();
       },
       kCalibration},
      {"cancel without a cancel asked for", [](ProbeFixture& f) { f.job(kAfter).cancel_requested = false; },
       kCalibration},
      {"cancel reason of another kind",
       [](ProbeFixture& f) {
         on_observation(f, kAfter, "reason_code", "system_one_unavailable");
         f.seal();
       },
       kCalibration},
      // Calibrations.
      {"no calibration of a purpose",
       [](ProbeFixture& f) { set_member(f.calibration(1), "purpose", "workflow_page_read"); }, kCalibration},
      {"calibration for another model",
       [](ProbeFixture& f) { set_member(f.calibration(0), "model_id", std::string(kMlxModel)); }, kCalibration},
      {"calibration with other artifacts",
       [](ProbeFixture& f) { set_member(f.calibration(0), "artifact_fingerprint", hex64('0')); }, kCalibration},
      {"calibration with another engine",
       [](ProbeFixture& f) { set_member(f.calibration(0), "engine_fingerprint", hex64('0')); }, kCalibration},
      {"calibration with another adapter",
       [](ProbeFixture& f) { set_member(f.calibration(0), "adapter_fingerprint", hex64('0')); }, kCalibration},
      {"calibration of another corpus",
       [](ProbeFixture& f) { set_member(f.calibration(0), "corpus_fingerprint", hex64('0')); }, kCalibration},
      {"calibration over other evidence",
       [](ProbeFixture& f) { set_member(f.calibration(0), "evidence_fingerprint", hex64('0')); }, kCalibration},
      {"confidence kind of the other model",
       [](ProbeFixture& f) { set_member(f.calibration(0), "confidence_kind", "winner_probability"); },
       kCalibration},
      {"purpose thresholds in place of the model's local ones",
       [](ProbeFixture& f) {
         set_member(f.calibration(0), "thresholds",
                    *f.corpus.find("purposes")->find("workflow_page_read")->find("thresholds"));
       },
       kCalibration},
      {"calibration with a tenth member", [](ProbeFixture& f) { f.calibration(0).push("note", "x"); },
       kCalibration},
      {"calibration without its thresholds", [](ProbeFixture& f) { erase_member(f.calibration(1), "thresholds"); },
       kCalibration},
  };
  return table;
}

TEST(SystemOneExperiment, EachRuleBrokenOnce) {
  for (const auto& m : mutations()) {
    ProbeFixture f;
    m.apply(f);
    auto records = f.validate();
    if (m.expected.empty()) {
      EXPECT_TRUE(records.has_value()) << m.name << ": " << records.error();
    } else {
      EXPECT_FALSE(records.has_value()) << m.name;
      if (!records) {
        EXPECT_EQ(records.error().code(), m.expected) << m.name;
      }
    }
  }
}

TEST(SystemOneExperiment, ValidationChangesNoJob) {
  ProbeFixture f;
  set_member(f.calibration(1), "evidence_fingerprint", hex64('0'));
  ASSERT_FALSE(f.validate().has_value());
  ASSERT_TRUE(f.job(kCorpus).observation.has_value());
  EXPECT_FALSE(f.job(kCorpus).qualification_aborted);
}

// Answers to one corpus case: a self-consistent one, broken one way at a
// time.
struct CaseMutation {
  std::string_view name;
  std::string_view model;
  std::function<void(json::Value& answers)> apply;
  bool accepted;
};

json::Value& where(json::Value& answers) { return *answers.find("where"); }

void set_where(json::Value& answers, std::initializer_list<std::pair<std::string, double>> probabilities,
               std::string_view choice, double confidence) {
  json::Value p = json::Object{};
  for (const auto& [k, v] : probabilities) p.push(k, v);
  set_member(where(answers), "probabilities", std::move(p));
  set_member(where(answers), "choice", choice);
  set_member(where(answers), "confidence", confidence);
}

TEST(SystemOneExperiment, CaseAnswerChecks) {
  // "find-fit-draft": candidates E0001 to E0003 and "none", four keys.
  const auto c = corpus().value();
  const auto& draft = testing::corpus_case(c, "find_by_meaning", 0);
  ASSERT_EQ(draft.find("case_id")->as_string(), "find-fit-draft");
  const std::vector<CaseMutation> table = {
      {"uniform-adjusted confidence", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.96); },
       true},
      {"winner confidence for the adjusted model", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.97); },
       false},
      {"winner confidence", kMlxModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.97); },
       true},
      {"adjusted confidence for the winner model", kMlxModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.96); },
       false},
      {"confidence within 1e-6", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.9600005); },
       true},
      {"confidence off by 1e-5", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.96001); },
       false},
      {"exact tie, the other key chosen", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.49}, {"E0002", 0.49}, {"E0003", 0.01}, {"none", 0.01}}, "E0002", 0.32); },
       true},
      {"chosen key not the most probable", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0002", 0.96); },
       false},
      {"choice not among the keys", kGgufModel, [](json::Value& a) { set_member(where(a), "choice", "E0009"); }, false},
      {"probabilities summing to 0.99", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.96}, {"E0002", 0.01}, {"E0003", 0.01}, {"none", 0.01}}, "E0001", 0.9466666666666667); },
       false},
      {"a key missing", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.98}, {"E0002", 0.01}, {"none", 0.01}}, "E0001", 0.97); }, false},
      {"a key the case does not have", kGgufModel,
       [](json::Value& a) { set_where(a, {{"E0001", 0.97}, {"E0002", 0.01}, {"E0003", 0.01}, {"E0004", 0.01}}, "E0001", 0.96); },
       false},
      {"members in another order", kGgufModel,
       [](json::Value& a) { set_where(a, {{"none", 0.01}, {"E0003", 0.01}, {"E0002", 0.01}, {"E0001", 0.97}}, "E0001", 0.96); },
       true},
      {"where of type noul", kGgufModel, [](json::Value& a) { set_member(where(a), "type", "noul"); }, false},
      {"exists without its probability", kGgufModel, [](json::Value& a) { erase_member(*a.find("exists"), "noul"); },
       false},
      {"check above 1", kGgufModel, [](json::Value& a) { set_member(*a.find("check"), "noul", 1.5); }, false},
      {"check of type score", kGgufModel, [](json::Value& a) { set_member(*a.find("check"), "type", "score"); },
       false},
      {"score over keys a and b", kGgufModel,
       [](json::Value& a) {
         set_member(*a.find("score"), "probabilities", object_of({{"a", 0.1}, {"b", 0.9}}));
       },
       false},
      {"score probabilities not summing to 1", kGgufModel,
       [](json::Value& a) {
         set_member(*a.find("score"), "probabilities", object_of({{"0", 0.2}, {"1", 0.9}}));
       },
       false},
      {"score value other than p1", kGgufModel, [](json::Value& a) { set_member(*a.find("score"), "score", 0.8); },
       false},
      {"score confidence as text", kGgufModel,
       [](json::Value& a) { set_member(*a.find("score"), "confidence", "0.8"); }, false},
  };
  for (const auto& m : table) {
    auto answer = testing::good_answer(draft, m.model, 100);
    m.apply(*answer.find("answers"));
    auto status = validate_case(draft, answer, m.model);
    EXPECT_EQ(status.has_value(), m.accepted) << m.name;
    if (!status) {
      EXPECT_EQ(status.error().code(), kUnqualified) << m.name;
    }
  }
  auto other_model = testing::good_answer(draft, kGgufModel, 100);
  EXPECT_FALSE(validate_case(draft, other_model, kMlxModel).has_value());
  EXPECT_FALSE(validate_case(draft, object_of({{"model", kGgufModel}}), kGgufModel).has_value());
}

TEST(SystemOneExperiment, EveryCorpusCaseAcceptsItsGoodAnswer) {
  const auto c = corpus().value();
  for (auto purpose : kPurposes) {
    for (std::size_t i = 0; i < 8; ++i) {
      const auto& item = testing::corpus_case(c, purpose, i);
      for (auto model : {kGgufModel, kMlxModel}) {
        EXPECT_TRUE(validate_case(item, testing::good_answer(item, model, 1), model).has_value())
            << item.find("case_id")->as_string() << " " << model;
      }
    }
  }
}

TEST(SystemOneExperiment, ProbabilityRule) {
  const std::vector<std::pair<std::string_view, std::optional<double>>> table = {
      {"0", 0.0},       {"1", 1.0},        {"0.25", 0.25},  {"1.0", 1.0},    {"0e0", 0.0},
      {"1.0000001", {}}, {"-0.0001", {}},  {"-1", {}},      {"2", {}},       {"\"0.5\"", {}},
      {"null", {}},     {"true", {}},      {"[0.5]", {}},
  };
  for (const auto& [text, expected] : table) {
    auto value = json::parse(text);
    ASSERT_TRUE(value.has_value()) << text;
    auto p = probability(*value);
    ASSERT_EQ(p.has_value(), expected.has_value()) << text;
    if (p) {
      EXPECT_EQ(*p, *expected) << text;
    } else {
      EXPECT_EQ(p.error().code(), kUnqualified) << text;
    }
  }
  EXPECT_FALSE(probability(json::Value(std::numeric_limits<double>::infinity())).has_value());
  EXPECT_FALSE(probability(json::Value(std::numeric_limits<double>::quiet_NaN())).has_value());
  EXPECT_EQ(probability_list(testing::parse_json(R"({"b":0.25,"a":1,"c":0})")).value(),
            (std::vector<double>{1.0, 0.25, 0.0}));
  EXPECT_TRUE(probability_list(testing::parse_json("{}")).value().empty());
  for (auto bad : {R"({"a":0.5,"b":null})", R"({"a":1.0000001})", R"({"a":"0.5"})", "[0.5]"}) {
    auto list = probability_list(testing::parse_json(bad));
    ASSERT_FALSE(list.has_value()) << bad;
    EXPECT_EQ(list.error().code(), kUnqualified);
  }
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
