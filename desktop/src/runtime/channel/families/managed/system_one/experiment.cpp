#include "runtime/channel/families/managed/system_one/experiment.hpp"

#include <cmath>
#include <set>

#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/corpus.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";
constexpr std::string_view kCalibration = "system_one_local_calibration_required";
constexpr double kTolerance = 1e-6;
constexpr std::size_t kProbesPerPurpose = 11;
constexpr std::size_t kCorpusProbes = 8;
constexpr std::size_t kOverflow = 8;
constexpr std::size_t kCancelBefore = 9;

const std::string* text(const json::Value* v) { return v != nullptr && v->is_string() ? &v->as_string() : nullptr; }

bool unsigned_is(const json::Value* v, std::uint64_t expected) {
  return v != nullptr && v->kind() == json::Kind::unsigned_integer && v->as_unsigned() == expected;
}

const json::Value* at(const json::Value* object, std::string_view key) {
  return object != nullptr ? object->find(key) : nullptr;
}

json::Value member_or_null(const json::Value* object, std::string_view key) {
  const auto* v = object != nullptr ? object->find(key) : nullptr;
  return v != nullptr ? *v : json::Value();
}

std::vector<std::string_view> keys_of(const json::Value& object) {
  std::vector<std::string_view> keys;
  for (const auto& m : object.as_object()) keys.push_back(m.key);
  return keys;
}

// The object as a map: members sorted, the last of a repeated key winning.
json::Value as_map(const json::Value* v) {
  json::Value copy = v != nullptr ? *v : json::Value();
  copy.normalize();
  return copy;
}

json::Value expected_request(const json::Value& cases, std::size_t position, std::string_view model_id) {
  if (position == kOverflow) return overflow_request(model_id);
  json::Value request = member_or_null(&cases.as_array()[position < kCorpusProbes ? position : 0], "request");
  if (request.is_object()) {
    std::erase_if(request.as_object(), [](const json::Member& m) { return m.key == "model"; });
    request.push("model", model_id);
  }
  return request;
}

struct PurposeContext {
  const Runtime& runtime;
  const Binding& binding;  // the runtime's binding with this purpose
  const json::Value& cases;
  std::string_view purpose;
};

// One observation against the job it names; the job lock is held here.
Status check_observation(const PurposeContext& ctx, std::size_t position, const json::Value& obs, const Job& job) {
  if (!(job.binding == ctx.binding) || !job.qualification_probe ||
      job.probe_qualification_id != ctx.runtime.pending_qualification_id || !job.settled || job.abandoned ||
      job.runtime_changed) {
    return fail(kCalibration);
  }
  auto snapshot = KELTO_TRY(job_snapshot(job));
  const auto* settlement = obs.find("settlement_fingerprint");
  if (settlement == nullptr || !same_json(*settlement, member_or_null(&snapshot, "settlement_fingerprint")) ||
      !unsigned_is(obs.find("wire_requests"), job.dispatched ? 1 : 0) ||
      !unsigned_is(obs.find("request_bytes"), job.request_bytes)) {
    return fail(kCalibration);
  }
  auto fingerprint = request_fingerprint(ctx.binding, expected_request(ctx.cases, position, ctx.binding.model_id));
  if (!text_is(obs.find("request_fingerprint"), fingerprint) ||
      (job.request_fingerprint && *job.request_fingerprint != fingerprint)) {
    return fail(kCalibration);
  }
  const auto members = obs.as_object().size();
  const auto* case_id = obs.find("case_id");
  const auto* terminal = obs.find("terminal_state");
  if (position < kCorpusProbes) {
    const auto& corpus_case = ctx.cases.as_array()[position];
    const auto* expected_id = corpus_case.find("case_id");
    const auto* observed_response = obs.find("response_fingerprint");
    bool response_ok = observed_response != nullptr &&
                       ((observed_response->is_null() && !job.response_fingerprint) ||
                        (job.response_fingerprint && text_is(observed_response, *job.response_fingerprint)));
    const auto* input_tokens = obs.find("input_tokens");
    if (members != 9 || case_id == nullptr || expected_id == nullptr || !same_json(*case_id, *expected_id) ||
        !job.dispatched || !text_is(terminal, "completed") || job.job_state != "completed" || !response_ok ||
        !job.observation || input_tokens == nullptr) {
      return fail(kCalibration);
    }
    const auto* usage = job.observation->find("usage");
    if (!same_json(*input_tokens, member_or_null(usage, "input_tokens"))) return fail(kCalibration);
    return validate_case(corpus_case, *job.observation, ctx.binding.model_id);
  }
  const auto* reason = obs.find("reason_code");
  if (position == kOverflow) {
    bool good = members == 8 && text_is(case_id, std::string(ctx.purpose) + "-overflow") &&
              job.job_reason == "system_one_context_exceeded" && text_is(reason, "system_one_context_exceeded") &&
              text_is(terminal, "failed");
    return good ? ok() : fail(kCalibration);
  }
  const bool before = position == kCancelBefore;
  bool good = members == 8 &&
            text_is(case_id, std::string(ctx.purpose) + (before ? "-cancel-before" : "-cancel-after")) &&
            job.cancel_requested && text_is(reason, "system_one_cancelled") && job.dispatched != before &&
            text_is(terminal, before ? std::string_view("not_dispatched") : std::string_view(job.job_state));
  return good ? ok() : fail(kCalibration);
}

Status check_calibration(const PurposeContext& ctx, const json::Value& calibration, const json::Value& corpus_entry,
                         const json::Value& local_thresholds, std::string_view evidence_fingerprint) {
  const auto& r = ctx.runtime;
  const auto& model = ctx.binding.model_id;
  const auto* corpus_fingerprint = calibration.find("corpus_fingerprint");
  const auto* thresholds = calibration.find("thresholds");
  bool good = calibration.as_object().size() == 9 && text_is(calibration.find("purpose"), ctx.purpose) &&
            text_is(calibration.find("model_id"), model) &&
            text_is(calibration.find("artifact_fingerprint"), r.artifact_fingerprint) &&
            text_is(calibration.find("engine_fingerprint"), r.engine_fingerprint) &&
            text_is(calibration.find("adapter_fingerprint"), runtime_adapter_fingerprint(r)) &&
            corpus_fingerprint != nullptr &&
            same_json(*corpus_fingerprint, member_or_null(&corpus_entry, "corpus_fingerprint")) &&
            text_is(calibration.find("evidence_fingerprint"), evidence_fingerprint) &&
            text_is(calibration.find("confidence_kind"),
                    model == kMlxModel ? std::string_view("winner_probability") : std::string_view("uniform_adjusted")) &&
            thresholds != nullptr && same_json(*thresholds, local_thresholds);
  return good ? ok() : fail(kCalibration);
}

Result<json::Value> purpose_record(const PurposeContext& ctx, const json::Value& calibration,
                                   std::string_view endpoint) {
  auto token = fresh_token(32);
  if (!token) return fail("system_one_unavailable");
  const auto& r = ctx.runtime;
  json::Value record = json::Object{};
  record.push("adapter_fingerprint", runtime_adapter_fingerprint(r));
  record.push("artifact_fingerprint", r.artifact_fingerprint);
  record.push("engine_fingerprint", r.engine_fingerprint);
  record.push("authenticated", true);
  record.push("decision_head", true);
  record.push("base_url", std::string(endpoint) + "/v1");
  record.push("calibration", calibration);
  record.push("context_tokens", kContextTokens);
  record.push("gpu", member_or_null(&r.engine, "gpu"));
  record.push("qualification_fingerprint", std::move(*token));
  return record;
}

}  // namespace

bool text_is(const json::Value* v, std::string_view expected) {
  const auto* t = text(v);
  return t != nullptr && *t == expected;
}

std::string runtime_adapter_fingerprint(const Runtime& runtime) {
  const auto* v = runtime.engine.find("adapter_fingerprint");
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::string runtime_identity_fingerprint(const Runtime& runtime) { return digest(runtime.engine); }

Result<double> probability(const json::Value& value) {
  auto d = value.to_double();
  if (!d || !std::isfinite(*d) || *d < 0.0 || *d > 1.0) return fail(kUnqualified);
  return *d;
}

Status validate_case(const json::Value& corpus_case, const json::Value& answer_in, std::string_view model_id) {
  const json::Value answer = as_map(&answer_in);
  if (!text_is(answer.find("model"), model_id)) return fail(kUnqualified);
  const auto* answers = answer.find("answers");
  const auto* where = answers != nullptr ? answers->find("where") : nullptr;
  const auto* probabilities = where != nullptr ? where->find("probabilities") : nullptr;
  const json::Value criteria = as_map(
      [&]() -> const json::Value* {
        const auto* q = corpus_case.find("request");
        q = q != nullptr ? q->find("questions") : nullptr;
        q = q != nullptr ? q->find("where") : nullptr;
        return q != nullptr ? q->find("criteria") : nullptr;
      }());
  if (probabilities == nullptr || !probabilities->is_object() || !criteria.is_object() ||
      !text_is(where->find("type"), "choice") || keys_of(*probabilities) != keys_of(criteria)) {
    return fail(kUnqualified);
  }
  auto values = KELTO_TRY(probability_list(*probabilities));
  if (values.empty()) return fail(kUnqualified);
  double sum = 0.0;
  double top = 0.0;
  for (double p : values) {
    sum += p;
    top = std::max(top, p);
  }
  if (std::fabs(sum - 1.0) > kTolerance) return fail(kUnqualified);
  const auto* choice = text(where->find("choice"));
  const auto* chosen = choice != nullptr ? probabilities->find(*choice) : nullptr;
  if (chosen == nullptr) return fail(kUnqualified);
  if (top - KELTO_TRY(probability(*chosen)) > kTolerance) return fail(kUnqualified);
  const auto* confidence = where->find("confidence");
  if (confidence == nullptr) return fail(kUnqualified);
  const double k = KELTO_TRY(probability(*confidence));
  const double n = static_cast<double>(values.size());
  const double expected = model_id == kMlxModel ? top : std::fmax(0.0, (top - 1.0 / n) / (1.0 - 1.0 / n));
  if (!(std::fabs(k - expected) <= kTolerance)) return fail(kUnqualified);

  for (std::string_view name : {"exists", "check"}) {
    const auto* q = answers->find(name);
    const auto* noul = q != nullptr ? q->find("noul") : nullptr;
    if (!text_is(q != nullptr ? q->find("type") : nullptr, "noul") || noul == nullptr) return fail(kUnqualified);
    if (!probability(*noul)) return fail(kUnqualified);
  }

  const auto* score = answers->find("score");
  const auto* score_probabilities = score != nullptr ? score->find("probabilities") : nullptr;
  if (!text_is(score != nullptr ? score->find("type") : nullptr, "score") || score_probabilities == nullptr ||
      !score_probabilities->is_object() ||
      keys_of(*score_probabilities) != std::vector<std::string_view>{"0", "1"}) {
    return fail(kUnqualified);
  }
  const double p0 = KELTO_TRY(probability(*score_probabilities->find("0")));
  const double p1 = KELTO_TRY(probability(*score_probabilities->find("1")));
  const auto* value = score->find("score");
  const auto score_value = value != nullptr ? value->to_double() : std::nullopt;
  const auto* score_confidence = score->find("confidence");
  if (std::fabs(p0 + p1 - 1.0) > kTolerance || !score_value || std::fabs(*score_value - p1) > kTolerance ||
      score_confidence == nullptr) {
    return fail(kUnqualified);
  }
  if (!probability(*score_confidence)) return fail(kUnqualified);
  return ok();
}

Result<std::map<std::string, json::Value>> validate_experiment(const JobTable& jobs, const Runtime& runtime,
                                                               const json::Value& experiment,
                                                               std::string_view endpoint) {
  const auto* observations = experiment.find("observations");
  const auto* calibrations = experiment.find("calibrations");
  if (!experiment.is_object() || experiment.as_object().size() != 3 ||
      !text_is(experiment.find("identity_fingerprint"), runtime_identity_fingerprint(runtime)) ||
      observations == nullptr || !observations->is_array() ||
      observations->as_array().size() != kProbesPerPurpose * kPurposes.size() || calibrations == nullptr ||
      !calibrations->is_array() || calibrations->as_array().size() != kPurposes.size()) {
    return fail(kCalibration);
  }
  auto c = KELTO_TRY(corpus());
  const auto& model = runtime.binding.model_id;
  std::set<std::string> seen_ids;
  std::map<std::string, json::Value> records;
  for (std::size_t g = 0; g < kPurposes.size(); ++g) {
    const auto purpose = kPurposes[g];
    const json::Value corpus_entry = member_or_null(c.find("purposes"), purpose);
    const auto* cases = corpus_entry.find("cases");
    if (cases == nullptr || !cases->is_array() || cases->as_array().size() < kCorpusProbes) {
      return fail(kUnqualified);
    }
    const json::Value local_thresholds = member_or_null(at(c.find("local_thresholds"), model), purpose);
    Binding binding = runtime.binding;
    binding.purpose = std::string(purpose);
    const PurposeContext ctx{runtime, binding, *cases, purpose};

    json::Value submitted = json::Array{};
    for (std::size_t p = 0; p < kProbesPerPurpose; ++p) {
      const auto& obs = observations->as_array()[g * kProbesPerPurpose + p];
      submitted.as_array().push_back(obs);
      const auto* request_id = obs.is_object() ? text(obs.find("request_id")) : nullptr;
      if (request_id == nullptr || !valid_request_id(*request_id) || !seen_ids.insert(*request_id).second) {
        return fail(kCalibration);
      }
      auto found = jobs.find(runtime.binding.receipt + ":" + *request_id);
      if (found == jobs.end()) return fail(kCalibration);
      const Job& job = *found->second;
      std::lock_guard guard(job.lock);
      if (job.poisoned) return fail("system_one_unavailable");
      KELTO_TRY_STATUS(check_observation(ctx, p, obs, job));
    }

    const json::Value* calibration = nullptr;
    for (const auto& candidate : calibrations->as_array()) {
      if (text_is(candidate.find("purpose"), purpose)) {
        calibration = &candidate;
        break;
      }
    }
    if (calibration == nullptr) return fail(kCalibration);
    json::Value evidence = json::Object{};
    evidence.push("identity", runtime_identity_fingerprint(runtime));
    evidence.push("corpus", member_or_null(&corpus_entry, "corpus_fingerprint"));
    evidence.push("observations", std::move(submitted));
    KELTO_TRY_STATUS(check_calibration(ctx, *calibration, corpus_entry, local_thresholds, digest(evidence)));
    records.emplace(std::string(purpose), KELTO_TRY(purpose_record(ctx, *calibration, endpoint)));
  }
  return records;
}

}  // namespace kelto::runtime_control::managed::system_one
