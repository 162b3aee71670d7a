#pragma once

// A prepared engine runtime with a full set of settled probe jobs and the
// experiment that truly describes them, for the qualification tests. Tests
// break one thing and `seal` the evidence again, so that a check is seen
// failing on its own and not through the evidence fingerprint.

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/corpus.hpp"
#include "runtime/channel/families/managed/system_one/experiment.hpp"
#include "runtime/channel/families/managed/system_one/qualification.hpp"

namespace kelto::runtime_control::managed::system_one::testing {

inline std::string hex64(char c) { return std::string(64, c); }

inline Binding make_binding(std::string_view model_id, std::string_view purpose = "find_by_meaning") {
  Binding b;
  b.receipt = std::string(48, 'a');
  b.owner = {"profile-1", "account-1", "tenant-1", "workspace-1"};
  b.catalog_model_id = "norrel-flash";
  b.model_id = std::string(model_id);
  b.runtime_target = model_id == kMlxModel ? "apple_silicon" : "nvidia_cuda";
  b.runtime_generation = "generation-1";
  b.execution_fingerprint = hex64('e');
  b.purpose = std::string(purpose);
  return b;
}

// The job table's key of a request id under the binding's engine.
inline std::string key_of(const Binding& b, std::string_view request_id) {
  return b.receipt + ":" + std::string(request_id);
}

inline json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

inline json::Value object_of(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Object{};
  for (const auto& [k, m] : members) v.push(k, m);
  return v;
}

// Replaces (or adds) a member of an object.
inline void set_member(json::Value& object, std::string_view key, json::Value value) {
  if (auto* v = object.find(key)) {
    *v = std::move(value);
  } else {
    object.push(std::string(key), std::move(value));
  }
}

inline void erase_member(json::Value& object, std::string_view key) {
  std::erase_if(object.as_object(), [&](const json::Member& m) { return m.key == key; });
}

inline const json::Value& corpus_case(const json::Value& corpus, std::string_view purpose, std::size_t i) {
  return corpus.find("purposes")->find(purpose)->find("cases")->as_array().at(i);
}

// A well-formed, self-consistent answer to a corpus case that picks the
// case's expected choice with probability 0.97.
inline json::Value good_answer(const json::Value& corpus_case, std::string_view model_id, std::uint64_t input_tokens) {
  const auto& criteria = corpus_case.find("request")->find("questions")->find("where")->find("criteria")->as_object();
  const auto& choice = corpus_case.find("expected_choice")->as_string();
  const double n = static_cast<double>(criteria.size());
  const double rest = 0.03 / (n - 1);
  json::Value probabilities = json::Object{};
  for (const auto& m : criteria) probabilities.push(m.key, m.key == choice ? 0.97 : rest);
  const double confidence = model_id == kMlxModel ? 0.97 : (0.97 - 1 / n) / (1 - 1 / n);
  json::Value answers = object_of({
      {"where", object_of({{"type", "choice"}, {"probabilities", probabilities}, {"choice", choice},
                           {"confidence", confidence}})},
      {"exists", object_of({{"type", "noul"}, {"noul", 0.98}})},
      {"check", object_of({{"type", "noul"}, {"noul", 0.02}})},
      {"score", object_of({{"type", "score"},
                           {"probabilities", object_of({{"0", 0.1}, {"1", 0.9}})},
                           {"score", 0.9},
                           {"confidence", 0.8}})},
  });
  return object_of({{"model", model_id},
                    {"usage", object_of({{"input_tokens", input_tokens}})},
                    {"answers", std::move(answers)}});
}

struct ProbeFixture {
  ManagedServices services;
  Binding binding;
  OwnedEngine engine{hex64('1'), hex64('2'), "http://127.0.0.1:41000"};
  json::Value corpus;
  std::vector<std::shared_ptr<Job>> jobs;  // 22, in experiment order
  json::Value experiment;

  explicit ProbeFixture(std::string_view model_id = kGgufModel) : binding(make_binding(model_id)) {
    corpus = system_one::corpus().value();
    auto prepared = prepare_qualification(services, binding, engine, prepare_payload());
    EXPECT_TRUE(prepared.has_value()) << prepared.error();
    for (std::size_t g = 0; g < kPurposes.size(); ++g) {
      for (std::size_t p = 0; p < 11; ++p) add_job(g, p);
    }
    build_experiment();
  }

  static json::Value prepare_payload() {
    return object_of({{"phase", "prepare"}, {"adapter_fingerprint", compiled_adapter_fingerprint().value()}});
  }

  SystemOneState& actor() { return actor_state(services); }
  Runtime& runtime() { return *actor().runtime; }
  Job& job(std::size_t index) { return *jobs.at(index); }
  json::Value& observation(std::size_t index) { return experiment.find("observations")->as_array().at(index); }
  json::Value& calibration(std::size_t index) { return experiment.find("calibrations")->as_array().at(index); }

  json::Value expected_request(std::string_view purpose, std::size_t p) const {
    if (p == 8) return overflow_request(binding.model_id);
    json::Value request = *corpus_case(corpus, purpose, p < 8 ? p : 0).find("request");
    request.push("model", binding.model_id);
    return request;
  }

  void add_job(std::size_t g, std::size_t p) {
    const auto purpose = kPurposes[g];
    auto job = std::make_shared<Job>();
    job->binding = binding;
    job->binding.purpose = std::string(purpose);
    char id[33];
    std::snprintf(id, sizeof id, "%032zx", g * 11 + p + 1);
    job->request_id = id;
    job->qualification_fingerprint = runtime().pending_qualification_fingerprint;
    job->probe_qualification_id = runtime().pending_qualification_id;
    job->request_fingerprint = request_fingerprint(job->binding, expected_request(purpose, p));
    job->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    job->qualification_probe = true;
    job->settled = true;
    job->dispatched = p != 9;
    job->request_bytes = job->dispatched ? 1000 + p : 0;
    if (p < 8) {
      job->job_state = "completed";
      job->response_fingerprint = hex64(static_cast<char>('a' + p % 6));
      job->observation = good_answer(corpus_case(corpus, purpose, p), binding.model_id, 200 + p);
      job->answers = job->observation;
    } else if (p == 8) {
      job->job_state = "failed";
      job->job_reason = "system_one_context_exceeded";
    } else {
      job->job_state = "cancelled";
      job->job_reason = "system_one_cancelled";
      job->cancel_requested = true;
    }
    actor().jobs.emplace(key_of(binding, job->request_id), job);
    jobs.push_back(std::move(job));
  }

  json::Value observation_of(std::size_t g, std::size_t p) {
    const Job& j = *jobs[g * 11 + p];
    const auto purpose = std::string(kPurposes[g]);
    json::Value o = object_of({
        {"request_id", j.request_id},
        {"settlement_fingerprint", *job_snapshot(j).value().find("settlement_fingerprint")},
        {"wire_requests", std::uint64_t{j.dispatched ? 1u : 0u}},
        {"request_bytes", j.request_bytes},
        {"request_fingerprint", *j.request_fingerprint},
    });
    if (p < 8) {
      o.push("case_id", *corpus_case(corpus, purpose, p).find("case_id"));
      o.push("terminal_state", "completed");
      o.push("response_fingerprint", *j.response_fingerprint);
      o.push("input_tokens", *j.observation->find("usage")->find("input_tokens"));
    } else if (p == 8) {
      o.push("case_id", purpose + "-overflow");
      o.push("terminal_state", "failed");
      o.push("reason_code", "system_one_context_exceeded");
    } else {
      o.push("case_id", purpose + (p == 9 ? "-cancel-before" : "-cancel-after"));
      o.push("terminal_state", p == 9 ? "not_dispatched" : j.job_state);
      o.push("reason_code", "system_one_cancelled");
    }
    return o;
  }

  void build_experiment() {
    json::Value observations = json::Array{};
    for (std::size_t g = 0; g < kPurposes.size(); ++g) {
      for (std::size_t p = 0; p < 11; ++p) observations.as_array().push_back(observation_of(g, p));
    }
    json::Value calibrations = json::Array{};
    for (auto purpose : kPurposes) {
      calibrations.as_array().push_back(object_of({
          {"purpose", purpose},
          {"model_id", binding.model_id},
          {"artifact_fingerprint", engine.artifact_fingerprint},
          {"engine_fingerprint", engine.engine_fingerprint},
          {"adapter_fingerprint", compiled_adapter_fingerprint().value()},
          {"corpus_fingerprint", *corpus.find("purposes")->find(purpose)->find("corpus_fingerprint")},
          {"evidence_fingerprint", ""},
          {"confidence_kind", binding.model_id == kMlxModel ? "winner_probability" : "uniform_adjusted"},
          {"thresholds", *corpus.find("local_thresholds")->find(binding.model_id)->find(purpose)},
      }));
    }
    experiment = object_of({{"identity_fingerprint", digest(runtime().engine)},
                            {"observations", std::move(observations)},
                            {"calibrations", std::move(calibrations)}});
    seal();
  }

  // Recomputes each calibration's evidence fingerprint over the
  // observations as they now stand.
  void seal() {
    for (auto& calibration : experiment.find("calibrations")->as_array()) {
      const auto* purpose = calibration.find("purpose");
      if (purpose == nullptr || !purpose->is_string()) continue;
      const std::size_t g = purpose->as_string() == kPurposes[0] ? 0 : 1;
      json::Value observed = json::Array{};
      for (std::size_t p = 0; p < 11; ++p) observed.as_array().push_back(observation(g * 11 + p));
      json::Value evidence = object_of({{"identity", digest(runtime().engine)},
                                        {"corpus", *corpus.find("purposes")->find(purpose->as_string())->find("corpus_fingerprint")},
                                        {"observations", std::move(observed)}});
      set_member(calibration, "evidence_fingerprint", digest(evidence));
    }
  }

  Result<std::map<std::string, json::Value>> validate() {
    return validate_experiment(actor().jobs, runtime(), experiment, engine.endpoint);
  }
};

}  // namespace kelto::runtime_control::managed::system_one::testing
