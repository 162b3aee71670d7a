#include "runtime/channel/families/managed/system_one/qualification.hpp"

#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/system_one/experiment.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

constexpr std::string_view kChanged = "system_one_local_runtime_changed";

json::Value with_state(std::string_view state) {
  json::Value answer = json::Object{};
  answer.push("state", state);
  return answer;
}

json::Value permit_answer(const Runtime& runtime) {
  json::Value permit = json::Object{};
  permit.push("qualification_id", runtime.pending_qualification_id);
  permit.push("qualification_fingerprint", runtime.pending_qualification_fingerprint);
  permit.push("identity", runtime.engine);
  json::Value answer = with_state("qualifying");
  answer.push("permit", std::move(permit));
  return answer;
}

Result<json::Value> engine_record(const Binding& binding, const OwnedEngine& engine, std::string adapter_fingerprint) {
  auto c = KELTO_TRY(corpus());
  const auto* models = c.find("models");
  const auto* model = models != nullptr ? models->find(binding.model_id) : nullptr;
  if (model == nullptr || !model->is_object()) return fail("system_one_local_engine_unqualified");
  json::Value record = json::Object{};
  record.push("model", *model);
  record.push("artifact_fingerprint", engine.artifact_fingerprint);
  record.push("engine_fingerprint", engine.engine_fingerprint);
  record.push("adapter_fingerprint", std::move(adapter_fingerprint));
  record.push("runtime_generation", binding.runtime_generation);
  record.push("native_receipt_fingerprint", hex_digest(binding.receipt));
  record.push("owner", serialize(binding.owner));
  record.push("gpu", binding.runtime_target == "nvidia_cuda" ? "cuda" : "metal");
  record.push("context_tokens", kContextTokens);
  return record;
}

// The phase object's member count by phase; none for an unknown phase.
std::optional<std::size_t> phase_members(std::string_view phase) {
  if (phase == "prepare" || phase == "abort") return 2;
  if (phase == "commit") return 3;
  return std::nullopt;
}

}  // namespace

Result<std::string> qualification_phase(const json::Value& payload) {
  // Read as a map: a repeated member counts once, the last one holding.
  json::Value map = payload;
  map.normalize();
  const auto* phase = map.find("phase");
  const auto members = phase != nullptr && phase->is_string() ? phase_members(phase->as_string()) : std::nullopt;
  if (!members || map.as_object().size() != *members) return fail("system_one_request_invalid");
  return phase->as_string();
}

Result<json::Value> prepare_qualification(ManagedServices& services, const Binding& binding,
                                          const OwnedEngine& engine, const json::Value& payload) {
  auto adapter = KELTO_TRY(compiled_adapter_fingerprint());
  if (!text_is(payload.find("adapter_fingerprint"), adapter)) return fail(kChanged);
  auto& actor = actor_state(services);
  if (actor.runtime) {
    if (base(actor.runtime->binding) != base(binding)) return fail(kChanged);
    if (!actor.runtime->invalidated) return permit_answer(*KELTO_TRY(require_runtime(actor.runtime, binding)));
  }
  if (system_one_has_unsettled(services, binding.receipt)) return fail("system_one_overloaded");
  auto record = KELTO_TRY(engine_record(binding, engine, std::move(adapter)));
  const auto identity = digest(record);
  auto permit = fresh_token(32);
  if (!permit) return fail("system_one_unavailable");
  json::Value qualification = json::Object{};
  qualification.push("contract", kContract);
  qualification.push("identity", identity);
  qualification.push("permit", *permit);
  actor.runtime = Runtime{.binding = binding,
                          .artifact_fingerprint = engine.artifact_fingerprint,
                          .engine_fingerprint = engine.engine_fingerprint,
                          .pending_qualification_id = std::move(*permit),
                          .pending_qualification_fingerprint = digest(qualification),
                          .engine = std::move(record),
                          .qualifications = {},
                          .invalidated = false};
  return permit_answer(*KELTO_TRY(require_runtime(actor.runtime, binding)));
}

Result<json::Value> commit_qualification(ManagedServices& services, const Binding& binding,
                                         const OwnedEngine& engine, const json::Value& payload) {
  auto& actor = actor_state(services);
  Runtime& runtime = *KELTO_TRY(require_runtime(actor.runtime, binding));
  if (!text_is(payload.find("qualification_id"), runtime.pending_qualification_id)) return fail(kChanged);
  const auto* experiment = payload.find("experiment");
  auto records = KELTO_TRY(validate_experiment(actor.jobs, runtime, experiment != nullptr ? *experiment : json::Value(),
                                               engine.endpoint));
  runtime.qualifications = std::move(records);
  for (auto& [key, job] : actor.jobs) {
    std::lock_guard guard(job->lock);
    if (!job->poisoned && job->qualification_probe) job->retire_responses();
  }
  return with_state("qualified");
}

Status abort_qualification(SystemOneState& state, const Binding& binding, const json::Value* qualification_id) {
  auto& runtime = state.runtime;
  if (!runtime || base(runtime->binding) != base(binding) ||
      !text_is(qualification_id, runtime->pending_qualification_id)) {
    return fail(kChanged);
  }
  runtime->invalidated = true;
  runtime->qualifications.clear();
  const auto& id = qualification_id->as_string();
  for (auto& [key, job] : state.jobs) {
    std::lock_guard guard(job->lock);
    if (job->poisoned || job->probe_qualification_id != id) continue;
    job->cancel_requested = true;
    job->qualification_aborted = true;
    job->answers.reset();
    job->observation.reset();
  }
  return ok();
}

WireResponse system_one_qualify(const SessionContext& session, ManagedState& state,
                                const payload::SystemOneQualify& request) {
  auto binding = parse_binding(request.contract, request.binding);
  if (!binding) return WireResponse::rejected("system_one_request_invalid");
  auto locked = state.services.lock("system_one_unavailable");
  if (!locked) return WireResponse::rejected(locked.error().code());
  ManagedServices& services = **locked;
  auto engine = require_owned(session.session_id, services, *binding);
  if (!engine) return WireResponse::rejected(engine.error().code());

  auto phase = qualification_phase(request.payload);
  if (!phase) return WireResponse::rejected(phase.error().code());
  json::Value payload = request.payload;
  payload.normalize();
  Result<json::Value> answer = fail("system_one_request_invalid");
  const auto& name = *phase;
  if (name == "prepare") {
    answer = prepare_qualification(services, *binding, *engine, payload);
  } else if (name == "commit") {
    answer = commit_qualification(services, *binding, *engine, payload);
  } else {
    auto aborted = abort_qualification(actor_state(services), *binding, payload.find("qualification_id"));
    answer = aborted ? Result<json::Value>(with_state("aborted")) : fail(aborted.error());
  }
  if (!answer) return WireResponse::rejected(answer.error().code());
  return reply(*binding, std::move(*answer));
}

}  // namespace kelto::runtime_control::managed::system_one
