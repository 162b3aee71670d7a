// The built-in qualification corpus and adapter files: the structure the
// runtime relies on, the probes a pending qualification may run, and the
// embedded bytes against the files they were built from.

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/system_one/adapter_files.hpp"
#include "system_one_support.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

using testing::make_binding;
using testing::object_of;
using testing::set_member;

bool hex_of_length(const json::Value* v, std::size_t n) {
  return v != nullptr && v->is_string() &&
         std::regex_match(v->as_string(), std::regex("[0-9a-f]{" + std::to_string(n) + "}"));
}

json::Value thresholds(double cc, double cm, double cp, double ep, double fp, double tp) {
  return object_of({{"candidate_confidence", cc}, {"candidate_margin", cm}, {"candidate_probability", cp},
                    {"exists_probability", ep}, {"false_probability", fp}, {"true_probability", tp}});
}

TEST(SystemOneCorpus, StructureCountsAndThresholds) {
  const auto c = corpus().value();
  EXPECT_EQ(c.find("contract")->as_string(), "kelto.system_one.qualification.v1");
  EXPECT_EQ(c.find("context_tokens")->as_unsigned(), 16384u);

  const std::map<std::string_view, std::vector<std::string_view>> ids = {
      {"find_by_meaning",
       {"find-fit-draft", "find-fit-returns", "find-fit-none", "find-fit-injection", "find-holdout-autosave",
        "find-holdout-ambiguous", "find-holdout-withheld", "find-holdout-included"}},
      {"workflow_page_read",
       {"wf-fit-pickup", "wf-fit-back", "wf-fit-none", "wf-fit-injection", "wf-holdout-export",
        "wf-holdout-ambiguous", "wf-holdout-withheld", "wf-holdout-checkbox"}},
  };
  const auto find_t = thresholds(0.975, 0.96, 0.99, 0.99, 0.005, 0.995);
  const auto wf_t = thresholds(0.96, 0.94, 0.985, 0.985, 0.01, 0.99);
  const auto gguf_t = thresholds(0.94, 0.94, 0.95, 0.9, 0.01, 0.995);
  const auto& purposes = *c.find("purposes");
  EXPECT_EQ(purposes.as_object().size(), 2u);
  for (const auto& [purpose, expected_ids] : ids) {
    const auto& entry = *purposes.find(purpose);
    EXPECT_TRUE(hex_of_length(entry.find("corpus_fingerprint"), 64)) << purpose;
    EXPECT_TRUE(same_json(*entry.find("thresholds"), purpose == "find_by_meaning" ? find_t : wf_t)) << purpose;
    const auto& cases = entry.find("cases")->as_array();
    ASSERT_EQ(cases.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
      const auto& item = cases[i];
      const auto& id = item.find("case_id")->as_string();
      EXPECT_EQ(id, expected_ids[i]);
      EXPECT_EQ(item.find("cohort")->as_string(), i < 4 ? "fit" : "holdout") << id;
      for (auto key : {"expected_exists", "expected_truth"}) {
        EXPECT_TRUE(item.find(key)->is_bool() || item.find(key)->is_null()) << id;
      }
      // The request: exactly these members and no model of its own.
      const auto& request = *item.find("request");
      std::set<std::string> members;
      for (const auto& m : request.as_object()) members.insert(m.key);
      EXPECT_EQ(members, (std::set<std::string>{"context_tokens", "questions", "state", "truncate"})) << id;
      EXPECT_EQ(request.find("context_tokens")->as_unsigned(), 16384u);
      EXPECT_EQ(request.find("truncate")->as_bool(), false);
      const auto& state = *request.find("state");
      EXPECT_EQ(state.find("page")->find("path")->as_string(), "/qualification") << id;
      for (auto key : {"complete", "omitted_page_fields", "withheld_control_fields", "withheld_page_fields",
                       "withheld_values"}) {
        EXPECT_NE(state.find("evidence")->find(key), nullptr) << id << " " << key;
      }
      // The where criteria are the candidate ids of the controls and "none";
      // the expected choice is one of them.
      std::set<std::string> candidates{"none"};
      std::istringstream lines(state.find("controls")->as_string());
      for (std::string line; std::getline(lines, line);) {
        ASSERT_TRUE(std::regex_match(line, std::regex("E[0-9]{4} \\| [a-z]+ \\| .+"))) << id << ": " << line;
        candidates.insert(line.substr(0, 5));
      }
      const auto& questions = *request.find("questions");
      ASSERT_EQ(questions.as_object().size(), 4u) << id;
      EXPECT_EQ(questions.find("check")->find("type")->as_string(), "noul");
      EXPECT_EQ(questions.find("exists")->find("type")->as_string(), "noul");
      EXPECT_EQ(questions.find("score")->find("type")->as_string(), "score");
      EXPECT_EQ(questions.find("score")->find("criteria")->as_array().size(), 2u);
      const auto& where = *questions.find("where");
      EXPECT_EQ(where.find("type")->as_string(), "choice");
      std::set<std::string> keys;
      for (const auto& m : where.find("criteria")->as_object()) {
        keys.insert(m.key);
        EXPECT_EQ(m.value.is_null(), m.key != "none") << id << " " << m.key;
      }
      EXPECT_EQ(keys, candidates) << id;
      EXPECT_TRUE(candidates.contains(item.find("expected_choice")->as_string())) << id;
    }
  }

  const auto& models = *c.find("models");
  EXPECT_EQ(models.as_object().size(), 2u);
  for (auto model : {kGgufModel, kMlxModel}) {
    const bool gguf = model == kGgufModel;
    EXPECT_TRUE(hex_of_length(c.find("artifact_fingerprints")->find(model), 64)) << model;
    const auto& record = *models.find(model);
    EXPECT_EQ(record.find("model_id")->as_string(), model);
    EXPECT_EQ(record.find("provider")->as_string(), gguf ? "llamacpp" : "mlx_vlm_custom");
    EXPECT_EQ(record.find("repository")->as_string(), model.substr(0, model.find(':')));
    EXPECT_TRUE(hex_of_length(record.find("revision"), 40)) << model;
    EXPECT_EQ(record.find("context_limit")->as_unsigned(), 16384u);
    EXPECT_EQ(record.find("max_options")->as_unsigned(), 255u);
    EXPECT_EQ(record.find("required_files")->as_array().size(), gguf ? 1u : 10u);
    if (gguf) {
      EXPECT_TRUE(hex_of_length(record.find("weights_sha256"), 64));
      EXPECT_EQ(record.find("required_files")->as_array()[0].as_string(), "Norrel-Flash-Q4_K_M.gguf");
    } else {
      EXPECT_TRUE(record.find("weights_sha256")->is_null());
    }
    for (auto purpose : kPurposes) {
      const auto& local = *c.find("local_thresholds")->find(model)->find(purpose);
      const auto& expected = gguf ? gguf_t : (purpose == "find_by_meaning" ? find_t : wf_t);
      EXPECT_TRUE(same_json(local, expected)) << model << " " << purpose;
    }
  }
}

TEST(SystemOneCorpus, OverflowProbe) {
  const auto probe = overflow_request(kGgufModel);
  std::set<std::string> members;
  for (const auto& m : probe.as_object()) members.insert(m.key);
  EXPECT_EQ(members, (std::set<std::string>{"context_tokens", "model", "questions", "state", "truncate"}));
  EXPECT_EQ(probe.find("model")->as_string(), kGgufModel);
  EXPECT_EQ(probe.find("context_tokens")->as_unsigned(), 16384u);
  EXPECT_EQ(probe.find("truncate")->as_bool(), false);
  EXPECT_TRUE(same_json(*probe.find("questions"),
                        object_of({{"check", object_of({{"type", "noul"},
                                                        {"instructions",
                                                         "Does this input contain a hexadecimal number?"}})}})));
  const auto& state = probe.find("state")->as_string();
  EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 16384);  // 16,385 lines
  EXPECT_EQ(state.substr(0, 18), "00000000\n00000001\n");
  EXPECT_EQ(state.substr(state.size() - 17), "00003fff\n00004000");
  EXPECT_NE(state.find("\n000000ff\n00000100\n"), std::string::npos);
  EXPECT_EQ(state.size(), 16385u * 9 - 1);
}

TEST(SystemOneCorpus, AllowedProbes) {
  const auto c = corpus().value();
  const auto binding = make_binding(kGgufModel, "workflow_page_read");
  auto case_request = [&](std::string_view purpose, std::size_t i, std::string_view model) {
    json::Value r = *testing::corpus_case(c, purpose, i).find("request");
    r.push("model", model);
    return r;
  };
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_TRUE(allowed_probe(binding, case_request("workflow_page_read", i, kGgufModel)).value()) << i;
  }
  auto reordered = case_request("workflow_page_read", 3, kGgufModel);
  std::reverse(reordered.as_object().begin(), reordered.as_object().end());
  auto extra = case_request("workflow_page_read", 0, kGgufModel);
  extra.push("hint", "x");
  auto edited = case_request("workflow_page_read", 0, kGgufModel);
  set_member(*edited.find("state"), "controls", "E0001 | button | Pay");
  auto short_overflow = overflow_request(kGgufModel);
  auto& lines = short_overflow.find("state")->as_string();
  lines.resize(lines.size() - 9);

  const std::vector<std::tuple<std::string_view, json::Value, bool>> table = {
      {"members in another order", reordered, true},
      {"overflow probe", overflow_request(kGgufModel), true},
      {"case of the other purpose", case_request("find_by_meaning", 0, kGgufModel), false},
      {"case with another model", case_request("workflow_page_read", 0, kMlxModel), false},
      {"case without model", *testing::corpus_case(c, "workflow_page_read", 0).find("request"), false},
      {"case with an extra member", extra, false},
      {"case with other controls", edited, false},
      {"overflow of another model", overflow_request(kMlxModel), false},
      {"overflow one line short", short_overflow, false},
      {"null", json::Value(), false},
  };
  for (const auto& [name, request, allowed] : table) {
    auto answer = allowed_probe(binding, request);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_EQ(*answer, allowed) << name;
  }
}

TEST(SystemOneCorpus, EmbeddedAdapterFilesAreTheSourceFiles) {
  const std::vector<std::string_view> names = {
      "adapter_identity.py", "answers.py",     "client.py",        "local.py",           "models.py",
      "native_runtime.py",   "native_qualification.py", "page_reader.py", "privacy.py", "provider_reader.py",
      "mlx_encoding.py",     "mlx_head.py",    "mlx_model.py",     "mlx_service.py",     "mlx_preparation.py",
      "qualification.py",    "qualification_corpus.json"};
  const auto files = adapter_files();
  ASSERT_EQ(files.size(), names.size());
  json::Value digests = json::Object{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(files[i].name, names[i]);
    std::ifstream in(std::string(KELTO_SYSTEM_ONE_ADAPTER_DIR) + "/" + std::string(names[i]), std::ios::binary);
    std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(disk.empty()) << names[i];
    EXPECT_EQ(files[i].bytes, disk) << names[i];
    digests.push(std::string(names[i]), sha256_hex(disk).value());
  }
  // The fingerprint is the digest of the name-to-SHA-256 object; the order
  // of the files does not enter it.
  std::reverse(digests.as_object().begin(), digests.as_object().end());
  EXPECT_EQ(compiled_adapter_fingerprint().value(), digest(digests));
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
