#include "runtime/channel/families/managed/system_one/jobs.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "kelto_core/sha256.hpp"
#include "kelto_platform/url.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/job_runner.hpp"
#include "runtime/channel/families/managed/system_one/qualification.hpp"

namespace kelto::runtime_control::managed::system_one {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kInvalid = "system_one_request_invalid";
constexpr std::string_view kUnavailable = "system_one_unavailable";
constexpr std::string_view kChanged = "system_one_local_runtime_changed";
constexpr std::string_view kNotReady = "system_one_local_not_ready";
constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";
constexpr std::string_view kArtifactsUnqualified = "system_one_local_artifacts_unqualified";
constexpr std::string_view kCalibrationRequired = "system_one_local_calibration_required";
constexpr std::string_view kOverloaded = "system_one_overloaded";
constexpr std::string_view kApiKeyContract = "llama-api-key-v1";
constexpr std::size_t kMaxBegunProbes = 10;
constexpr std::size_t kMaxPlaceholders = 1;

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

std::string job_key(const Binding& binding, std::string_view request_id) {
  std::string key = binding.receipt;
  key.push_back(':');
  key.append(request_id);
  return key;
}

// The ASCII serialisation of the URL's origin: scheme, host and any port
// that is not the scheme's default.
std::string origin_text(const url::Origin& origin) {
  std::string text = origin.scheme + "://" + origin.host;
  if (origin.port) text += ":" + std::to_string(*origin.port);
  return text;
}

Status check_reservation(const ManagedGpuReservation& r, const Binding& binding) {
  const std::string_view device = binding.runtime_target == "nvidia_cuda" ? "CUDA0" : "MTL0";
  const bool matches = r.model_id == kCatalogModel && r.service == kind_name(ServiceKind::llama_system_one) &&
                       r.context_window_tokens == kContextTokens && r.max_parallel_requests == 1 &&
                       r.device_id == device && r.state == "resident" && lower_hex(r.model_fingerprint, 64) &&
                       lower_hex(r.engine_fingerprint, 64);
  return matches ? ok() : fail(kUnqualified);
}

// The authority scope names this receipt, session, worker and lane.
bool scope_matches(const ManagedWorkerHttpAuthority& authority, std::string_view receipt, std::string_view session_id,
                   std::uint32_t worker_pid) {
  const json::Value& scope = authority.authority;
  const std::string* scope_receipt = text_member(scope, "receipt");
  const std::string* scope_session = text_member(scope, "session_id");
  const json::Value* pid = scope.find("pid");
  const std::string* service = text_member(scope, "service");
  const std::string* lane = text_member(scope, "lane");
  return !authority.retiring && scope_receipt != nullptr && *scope_receipt == receipt && scope_session != nullptr &&
         *scope_session == session_id && pid != nullptr && pid->to_u64() == std::optional<std::uint64_t>(worker_pid) &&
         service != nullptr && *service == "llama" && lane != nullptr && *lane == "system_one";
}

json::Value settlement(const Job& job) {
  json::Value object = json::Object{};
  object.push("receipt_digest", sha256_hex(job.binding.receipt).value_or(std::string()));
  object.push("request_id", job.request_id);
  object.push("request_fingerprint", optional_text(job.request_fingerprint));
  object.push("dispatched", job.dispatched);
  object.push("request_bytes", job.request_bytes);
  object.push("state", job.job_state);
  object.push("reason_code", optional_text(job.job_reason));
  object.push("response_fingerprint", optional_text(job.response_fingerprint));
  return object;
}

json::Value result_of(const Job& job, const json::Value& answers) {
  json::Value object = json::Object{};
  object.push("qualification_fingerprint", job.qualification_fingerprint);
  object.push("input_complete", true);
  const json::Value* usage = answers.find("usage");
  const json::Value* tokens = usage != nullptr ? usage->find("input_tokens") : nullptr;
  object.push("input_tokens", tokens != nullptr ? *tokens : json::Value());
  object.push("response", answers);
  return object;
}

WireResponse snapshot_reply(const Binding& binding, const Job& job) {
  auto snapshot = job_snapshot(job);
  if (!snapshot) return WireResponse::rejected(snapshot.error().code());
  return reply(binding, std::move(*snapshot));
}

WireResponse status_reply(const Binding& binding, std::string_view reason) {
  json::Value answer = json::Object{};
  answer.push("state", "unavailable");
  answer.push("reason_code", std::string(reason));
  return reply(binding, std::move(answer));
}

bool criteria_rule(std::string_view type, const json::Value* criteria) {
  if (type == "noul") {
    if (criteria == nullptr || criteria->is_null()) return true;
    if (!criteria->is_object()) return false;
    return std::ranges::all_of(criteria->as_object(),
                               [](const json::Member& m) { return m.key == "true" || m.key == "false"; });
  }
  if (type == "score") {
    return criteria != nullptr && criteria->is_array() && criteria->as_array().size() >= 2 &&
           criteria->as_array().size() <= 10;
  }
  if (type == "choice") {
    if (criteria == nullptr || !criteria->is_object()) return false;
    const auto& members = criteria->as_object();
    return members.size() >= 2 && members.size() <= 255 &&
           std::ranges::none_of(members, [](const json::Member& m) { return m.key.empty(); });
  }
  return false;
}

bool non_empty_instructions(const json::Value& value) {
  if (value.is_string()) return !value.as_string().empty();
  if (value.is_array()) return !value.as_array().empty();
  if (value.is_object()) return !value.as_object().empty();
  return false;
}

bool valid_question(const json::Member& question) {
  if (!label(question.key, 256) || !question.value.is_object()) return false;
  const auto& members = question.value.as_object();
  if (members.size() < 2 || members.size() > 3) return false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& key = members[i].key;
    if (key != "type" && key != "instructions" && key != "criteria") return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (members[j].key == key) return false;
    }
  }
  const json::Value* type = question.value.find("type");
  const json::Value* instructions = question.value.find("instructions");
  if (type == nullptr || !type->is_string() || instructions == nullptr || !non_empty_instructions(*instructions)) {
    return false;
  }
  return criteria_rule(type->as_string(), question.value.find("criteria"));
}

// The request body, wiped when the last holder lets it go (the runner takes
// the text out; a thread that never started leaves it here).
struct WipedBody {
  std::string text;
  WipedBody(const WipedBody&) = delete;
  WipedBody& operator=(const WipedBody&) = delete;
  explicit WipedBody(std::string t) : text(std::move(t)) {}
  ~WipedBody() { std::fill(text.begin(), text.end(), '\0'); }
};

std::thread start_runner(ManagedState& state, std::shared_ptr<Job> job, std::shared_ptr<WipedBody> body) {
  return std::thread([&state, job = std::move(job), body = std::move(body)] {
    ::pthread_setname_np(::pthread_self(), kRunnerThreadOsName);
    run_job(state, job, std::exchange(body->text, std::string()));
  });
}

}  // namespace

// ---------------------------------------------------------------- state

SystemOneState::~SystemOneState() {
  for (auto& [key, job] : jobs) {
    std::optional<std::thread> worker;
    {
      std::lock_guard guard(job->lock);
      worker = std::exchange(job->worker, std::nullopt);
    }
    if (!worker || !worker->joinable()) continue;
    if (worker->get_id() == std::this_thread::get_id()) {
      worker->detach();
    } else {
      worker->join();
    }
  }
}

SystemOneState& actor_state(ManagedServices& services) {
  if (auto* held = std::any_cast<std::shared_ptr<SystemOneState>>(&services.system_one_state)) return **held;
  auto created = std::make_shared<SystemOneState>();
  SystemOneState& table = *created;
  services.system_one_state = std::move(created);
  return table;
}

// ---------------------------------------------------------------- ownership

Result<OwnedEngine> require_owned(std::string_view session_id, ManagedServices& services, const Binding& binding) {
  auto identity = services.worker_identities.find(binding.receipt);
  if (identity == services.worker_identities.end()) return fail(kChanged);
  auto& instance = services.incumbent(ServiceKind::llama_system_one);
  if (!instance) return fail(kNotReady);
  if (!receipts_equal(instance->receipt, binding.receipt)) return fail(kChanged);
  auto exited = instance->exit_status();
  if (!exited) return fail(kUnavailable);
  if (*exited) return fail(kChanged);
  if (!identity->second.verify(instance->child.pid)) return fail(kChanged);

  auto authority = services.worker_authorities.find(binding.receipt);
  if (authority == services.worker_authorities.end()) return fail(kUnqualified);
  auto address = url::parse(instance->endpoint);
  if (!address) return fail(kUnqualified);
  const auto origin = url::origin_of(*address);
  if (origin.opaque) return fail(kUnqualified);
  if (!scope_matches(authority->second, binding.receipt, session_id, identity->second.worker.pid)) {
    return fail(kChanged);
  }
  const json::Value& scope = authority->second.authority;
  const std::string* endpoint = text_member(scope, "endpoint");
  if (endpoint == nullptr) return fail(kChanged);
  if (*endpoint != origin_text(origin)) {
    // An engine addressed as localhost is bound to the loopback address.
    if (address->host != "localhost") return fail(kChanged);
    if (!address->port) return fail(kUnqualified);
    if (*endpoint != "http://127.0.0.1:" + std::to_string(*address->port)) return fail(kChanged);
  }
  if (const std::string* contract = text_member(scope, "contract_version");
      contract != nullptr && *contract == kApiKeyContract) {
    if (!instance->log_drain || !instance->log_drain->ready()) return fail(kNotReady);
  }

  auto reservation = services.gpu_reservations.find(binding.receipt);
  if (reservation == services.gpu_reservations.end()) return fail(kUnqualified);
  KELTO_TRY_STATUS(check_reservation(reservation->second, binding));
  const auto& held = reservation->second;
  auto qualification_corpus = corpus();
  if (!qualification_corpus) return fail(qualification_corpus.error().code());
  const json::Value* fingerprints = qualification_corpus->find("artifact_fingerprints");
  const std::string* expected = fingerprints != nullptr ? text_member(*fingerprints, binding.model_id) : nullptr;
  if (expected == nullptr || *expected != held.model_fingerprint) return fail(kArtifactsUnqualified);

  const auto& runtime = actor_state(services).runtime;
  if (runtime && runtime->binding.receipt == binding.receipt &&
      (runtime->artifact_fingerprint != held.model_fingerprint ||
       runtime->engine_fingerprint != held.engine_fingerprint)) {
    return fail(kChanged);
  }
  return OwnedEngine{held.model_fingerprint, held.engine_fingerprint, *endpoint};
}

Result<Runtime*> require_runtime(std::optional<Runtime>& runtime, const Binding& binding) {
  if (!runtime || runtime->invalidated || base(runtime->binding) != base(binding)) return fail(kChanged);
  return &*runtime;
}

Result<ConnectionAuthority> job_current(ManagedState& state, const std::shared_ptr<Job>& job) {
  auto locked = state.services.lock(kUnavailable);
  if (!locked) return fail(kUnavailable);
  ManagedServices& services = **locked;
  auto guard = lock_job(*job);
  if (!guard) return fail(guard.error().code());
  auto owned = require_owned(job->session_id, services, job->binding);
  if (!owned) return fail(owned.error().code());
  KELTO_TRY_STATUS(require_runtime(actor_state(services).runtime, job->binding));
  auto authority = services.worker_authorities.find(job->binding.receipt);
  if (authority == services.worker_authorities.end()) return fail(kChanged);
  return ConnectionAuthority{authority->second.token, std::move(owned->endpoint), authority->second.authority};
}

// ---------------------------------------------------------------- jobs

Result<json::Value> job_snapshot(const Job& job) {
  if (job.abandoned) return fail(kUnavailable);
  json::Value settlement_fingerprint;
  if (job.settled) {
    settlement_fingerprint = digest(settlement(job));
  } else if (Clock::now() >= job.deadline) {
    return fail(kUnavailable);
  }
  json::Value snapshot = json::Object{};
  snapshot.push("request_id", job.request_id);
  snapshot.push("state", job.job_state);
  snapshot.push("dispatched", job.dispatched);
  snapshot.push("request_bytes", job.request_bytes);
  snapshot.push("reason_code", optional_text(job.job_reason));
  snapshot.push("result", job.answers ? result_of(job, *job.answers) : json::Value());
  snapshot.push("settlement_fingerprint", std::move(settlement_fingerprint));
  snapshot.push("response_fingerprint", optional_text(job.response_fingerprint));
  return snapshot;
}

bool state_has_media(const json::Value& state) {
  const json::Value* examined = &state;
  if (state.is_object()) {
    if (const json::Value* messages = state.find("messages")) examined = messages;
  }
  if (!examined->is_array()) return false;
  for (const auto& message : examined->as_array()) {
    const json::Value* content = message.find("content");
    if (content == nullptr || !content->is_array()) continue;
    for (const auto& part : content->as_array()) {
      const std::string* type = text_member(part, "type");
      if (type == nullptr) continue;
      if ((*type == "image_url" && part.find("image_url") != nullptr) ||
          (*type == "input_audio" && part.find("input_audio") != nullptr)) {
        return true;
      }
    }
  }
  return false;
}

Result<std::string> validate_request(const Binding& binding, const json::Value& request) {
  if (!request.is_object() || request.as_object().size() != 5) return fail(kInvalid);
  const json::Value* model = request.find("model");
  if (model == nullptr || !model->is_string() || model->as_string() != binding.model_id) return fail(kInvalid);
  const json::Value* truncate = request.find("truncate");
  if (truncate == nullptr || !truncate->is_bool() || truncate->as_bool()) return fail(kInvalid);
  const json::Value* context = request.find("context_tokens");
  if (context == nullptr || context->kind() != json::Kind::unsigned_integer || context->as_unsigned() != kContextTokens) {
    return fail(kInvalid);
  }
  const json::Value* state = request.find("state");
  if (state == nullptr || state_has_media(*state)) return fail(kInvalid);
  if (!state->is_string() && !state->is_array() && !state->is_object()) return fail(kInvalid);
  const json::Value* questions = request.find("questions");
  if (questions == nullptr || !questions->is_object() || questions->as_object().empty()) return fail(kInvalid);
  std::vector<const json::Member*> ordered;
  for (const auto& question : questions->as_object()) ordered.push_back(&question);
  std::ranges::stable_sort(ordered, [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  for (const json::Member* question : ordered) {
    if (!valid_question(*question)) return fail(kInvalid);
  }
  std::string body = json::write(request);
  if (body.size() > kMaxRequestBytes) {
    std::fill(body.begin(), body.end(), '\0');
    return fail(kInvalid);
  }
  return body;
}

// ---------------------------------------------------------------- admission

Status admit_job_capacity(const SystemOneState& table) {
  std::size_t holding = 0;
  for (const auto& [key, job] : table.jobs) {
    auto guard = lock_job(*job);
    if (!guard) return fail(kUnavailable);
    if (job->holds_capacity() && ++holding >= kMaxJobs) return fail(kOverloaded);
  }
  return ok();
}

Status admit_preparation_job(const SystemOneState& table, const Binding& binding,
                             std::string_view pending_qualification_id, bool begun) {
  std::size_t count = 0;
  for (const auto& [key, job] : table.jobs) {
    auto guard = lock_job(*job);
    if (!guard) return fail(kUnavailable);
    if (!(job->binding == binding) || job->probe_qualification_id != pending_qualification_id) continue;
    if (job->request_fingerprint.has_value() == begun) ++count;
  }
  return count >= (begun ? kMaxBegunProbes : kMaxPlaceholders) ? fail(kOverloaded) : ok();
}

void prune_settled_jobs(ManagedServices& services) {
  SystemOneState& table = actor_state(services);
  if (table.jobs.size() < kMaxJobs) return;
  const std::optional<std::string> pending =
      table.runtime ? std::optional<std::string>(table.runtime->pending_qualification_id) : std::nullopt;
  std::vector<std::pair<std::uint64_t, std::string>> prunable;
  for (const auto& [key, job] : table.jobs) {
    auto guard = lock_job(*job);
    if (!guard || !job->settled || job->holds_capacity()) continue;
    if (pending && job->probe_qualification_id == pending) continue;
    prunable.emplace_back(job->sequence, key);
  }
  std::ranges::sort(prunable);
  for (const auto& [sequence, key] : prunable) {
    if (table.jobs.size() < kMaxJobs) break;
    auto found = table.jobs.find(key);
    {
      std::lock_guard guard(found->second->lock);
      if (auto& worker = found->second->worker) {
        services.system_one_threads.push_back(std::move(*worker));
        worker.reset();
      }
    }
    table.jobs.erase(found);
  }
}

bool system_one_has_unsettled(ManagedServices& services, std::string_view receipt) {
  for (const auto& [key, job] : actor_state(services).jobs) {
    auto guard = lock_job(*job);
    if (!guard) return true;
    if (job->binding.receipt == receipt && !job->settled) return true;
  }
  return false;
}

std::vector<std::thread> system_one_owned_process_dead(ManagedServices& services, std::string_view receipt) {
  SystemOneState& table = actor_state(services);
  std::vector<std::thread> threads;
  std::vector<std::string> gone;
  for (const auto& [key, job] : table.jobs) {
    auto guard = lock_job(*job);
    if (!guard || job->binding.receipt != receipt) continue;
    job->cancel_requested = true;
    job->settled = true;
    job->runtime_changed = true;
    job->abandoned = false;
    job->job_state = "cancelled";
    job->job_reason = std::string(kChanged);
    job->retire_responses();
    if (job->worker) {
      threads.push_back(std::move(*job->worker));
      job->worker.reset();
    }
    gone.push_back(key);
  }
  if (table.runtime && table.runtime->binding.receipt == receipt) table.runtime.reset();
  for (const auto& key : gone) table.jobs.erase(key);
  return threads;
}

// ---------------------------------------------------------------- operations

WireResponse system_one_begin(const SessionContext& session, ManagedState& state,
                              const payload::SystemOneBegin& request) {
  auto binding = parse_binding(request.contract, request.binding);
  if (!binding) return WireResponse::rejected(binding.error().code());
  if (!valid_request_id(request.request_id) || request.timeout_ms < 1 || request.timeout_ms > kMaxTimeoutMs) {
    return WireResponse::rejected(kInvalid);
  }
  auto body = validate_request(*binding, request.request);
  if (!body) return WireResponse::rejected(body.error().code());
  auto wiped = std::make_shared<WipedBody>(std::move(*body));
  const std::string fingerprint = request_fingerprint(*binding, request.request);

  auto locked = state.services.lock(kUnavailable);
  if (!locked) return WireResponse::rejected(kUnavailable);
  ManagedServices& services = **locked;
  SystemOneState& table = actor_state(services);
  if (auto owned = require_owned(session.session_id, services, *binding); !owned) {
    return WireResponse::rejected(owned.error().code());
  }
  auto runtime = require_runtime(table.runtime, *binding);
  if (!runtime) return WireResponse::rejected(runtime.error().code());
  const Runtime& qualified = **runtime;

  const bool probe = qualified.qualifications.empty() &&
                     request.qualification_id == qualified.pending_qualification_id &&
                     request.qualification_fingerprint == qualified.pending_qualification_fingerprint;
  if (probe) {
    auto allowed = allowed_probe(*binding, request.request);
    if (!allowed) return WireResponse::rejected(allowed.error().code());
    if (!*allowed) return WireResponse::rejected(kInvalid);
  } else {
    auto record = qualified.qualifications.find(binding->purpose);
    if (record == qualified.qualifications.end()) return WireResponse::rejected(kCalibrationRequired);
    json::Value copy = record->second;
    if (!copy.is_object()) return WireResponse::rejected(kChanged);
    const json::Value* engine_model = qualified.engine.find("model");
    json::Value model = engine_model != nullptr ? *engine_model : json::Value();
    set_member(copy, "model", std::move(model));
    set_member(copy, "runtime_generation", binding->runtime_generation);
    const std::string* own = text_member(copy, "qualification_fingerprint");
    if (own == nullptr || *own != request.qualification_id || digest(copy) != request.qualification_fingerprint) {
      return WireResponse::rejected(kChanged);
    }
  }

  const std::string key = job_key(*binding, request.request_id);
  if (auto existing = table.jobs.find(key); existing != table.jobs.end()) {
    const Job& job = *existing->second;
    auto guard = lock_job(job);
    if (!guard) return WireResponse::rejected(guard.error().code());
    if (job.binding == *binding && (!job.request_fingerprint || *job.request_fingerprint == fingerprint)) {
      return snapshot_reply(*binding, job);
    }
    return WireResponse::rejected(kChanged);
  }

  if (probe) {
    if (auto admitted = admit_preparation_job(table, *binding, qualified.pending_qualification_id, true); !admitted) {
      return WireResponse::rejected(admitted.error().code());
    }
  }
  if (auto admitted = admit_job_capacity(table); !admitted) return WireResponse::rejected(admitted.error().code());
  if (system_one_has_unsettled(services, binding->receipt)) return WireResponse::rejected(kOverloaded);
  prune_settled_jobs(services);

  auto job = std::make_shared<Job>();
  job->binding = *binding;
  job->request_id = request.request_id;
  job->qualification_fingerprint = request.qualification_fingerprint;
  if (probe) job->probe_qualification_id = qualified.pending_qualification_id;
  job->request_fingerprint = fingerprint;
  job->deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
  job->qualification_probe = probe;
  job->session_id = session.session_id;
  job->sequence = table.next_sequence++;
  table.jobs.emplace(key, job);

  // The runner waits for this lock, so the answer shows the job as admitted
  // and its handle is stored before it can settle.
  std::unique_lock guard(job->lock);
  try {
    job->worker = start_runner(state, job, std::move(wiped));
  } catch (const std::system_error&) {
    job->settled = true;
    job->job_state = "failed";
    job->job_reason = std::string(kUnavailable);
  }
  return snapshot_reply(*binding, *job);
}

WireResponse job_operation(const SessionContext& session, ManagedState& state, const payload::SystemOneJob& request,
                           bool cancel) {
  auto binding = parse_binding(request.contract, request.binding);
  if (!binding) return WireResponse::rejected(binding.error().code());
  if (!valid_request_id(request.request_id)) return WireResponse::rejected(kInvalid);

  std::shared_ptr<Job> job;
  {
    auto locked = state.services.lock(kUnavailable);
    if (!locked) return WireResponse::rejected(kUnavailable);
    ManagedServices& services = **locked;
    SystemOneState& table = actor_state(services);
    const std::string key = job_key(*binding, request.request_id);
    if (cancel && !table.jobs.contains(key)) {
      // A cancel ahead of its begin leaves a settled placeholder, so the
      // later begin finds the job cancelled and starts nothing.
      if (auto owned = require_owned(session.session_id, services, *binding); !owned) {
        return WireResponse::rejected(owned.error().code());
      }
      auto runtime = require_runtime(table.runtime, *binding);
      if (!runtime) return WireResponse::rejected(runtime.error().code());
      const bool pending = (*runtime)->qualifications.empty();
      if (pending) {
        if (auto admitted = admit_preparation_job(table, *binding, (*runtime)->pending_qualification_id, false);
            !admitted) {
          return WireResponse::rejected(admitted.error().code());
        }
      }
      if (auto admitted = admit_job_capacity(table); !admitted) return WireResponse::rejected(admitted.error().code());
      prune_settled_jobs(services);
      auto placeholder = std::make_shared<Job>();
      placeholder->binding = *binding;
      placeholder->request_id = request.request_id;
      if (pending) placeholder->probe_qualification_id = (*runtime)->pending_qualification_id;
      placeholder->deadline = Clock::now();
      placeholder->job_state = "cancelled";
      placeholder->job_reason = "system_one_cancelled";
      placeholder->cancel_requested = true;
      placeholder->settled = true;
      placeholder->qualification_probe = pending;
      placeholder->session_id = session.session_id;
      placeholder->sequence = table.next_sequence++;
      table.jobs.emplace(key, std::move(placeholder));
    }
    auto found = table.jobs.find(key);
    if (found == table.jobs.end()) return WireResponse::rejected(kChanged);
    job = found->second;
  }

  auto guard = lock_job(*job);
  if (!guard) return WireResponse::rejected(guard.error().code());
  if (!(job->binding == *binding)) return WireResponse::rejected(kChanged);
  if (cancel) {
    job->cancel_requested = true;
    job->answers.reset();
    if (!job->settled) job->job_state = "cancelling";
  }
  return snapshot_reply(*binding, *job);
}

WireResponse system_one_status(const SessionContext& session, ManagedState& state,
                               const payload::SystemOneStatus& request) {
  auto binding = parse_binding(request.contract, request.binding);
  if (!binding) return WireResponse::rejected(binding.error().code());
  auto locked = state.services.lock(kUnavailable);
  if (!locked) return WireResponse::rejected(kUnavailable);
  ManagedServices& services = **locked;
  if (auto owned = require_owned(session.session_id, services, *binding); !owned) {
    return WireResponse::rejected(owned.error().code());
  }
  SystemOneState& table = actor_state(services);
  const auto now = Clock::now();
  for (const auto& [key, job] : table.jobs) {
    auto guard = lock_job(*job);
    if (!guard) return status_reply(*binding, kUnavailable);
    if (job->binding.receipt != binding->receipt) continue;
    if (job->abandoned || (!job->settled && now >= job->deadline)) return status_reply(*binding, kUnavailable);
  }
  auto runtime = require_runtime(table.runtime, *binding);
  if (!runtime) return status_reply(*binding, kCalibrationRequired);
  auto record = (*runtime)->qualifications.find(binding->purpose);
  if (record == (*runtime)->qualifications.end()) return status_reply(*binding, kCalibrationRequired);
  json::Value answer = json::Object{};
  answer.push("state", "ready");
  answer.push("qualification", record->second);
  return reply(*binding, std::move(answer));
}

}  // namespace kelto::runtime_control::managed::system_one
