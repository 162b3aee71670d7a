// INTERIM stand-ins; see core_interim.hpp.
#include "runtime/channel/families/managed/system_one/core_interim.hpp"

#include <algorithm>
#include <any>
#include <cmath>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/responses.hpp"

namespace kelto::runtime_control::managed::system_one {

SystemOneState& actor_state(ManagedServices& services) {
  if (auto* state = std::any_cast<SystemOneState>(&services.system_one_state)) return *state;
  return services.system_one_state.emplace<SystemOneState>();
}

Result<Binding> parse_binding(std::string_view contract, const json::Value& value) {
  auto binding = read_binding(value);
  if (!binding || contract != kContract) return fail("system_one_request_invalid");
  return binding;
}

json::Value serialize(const Owner& o) {
  json::Value owner = json::Object{};
  owner.push("profile_id", o.profile_id);
  owner.push("account_id", o.account_id);
  owner.push("tenant_id", o.tenant_id);
  owner.push("workspace_id", o.workspace_id);
  return owner;
}

json::Value serialize(const Binding& b) {
  json::Value v = json::Object{};
  v.push("receipt", b.receipt);
  v.push("owner", serialize(b.owner));
  v.push("catalog_model_id", b.catalog_model_id);
  v.push("model_id", b.model_id);
  v.push("runtime_target", b.runtime_target);
  v.push("runtime_generation", b.runtime_generation);
  v.push("execution_fingerprint", b.execution_fingerprint);
  v.push("purpose", b.purpose);
  return v;
}

json::Value base(const Binding& b) {
  auto v = serialize(b);
  std::erase_if(v.as_object(), [](const json::Member& m) { return m.key == "purpose"; });
  return v;
}

bool operator==(const Binding& a, const Binding& b) noexcept { return serialize(a) == serialize(b); }

std::string digest(const json::Value& value) {
  auto bytes = json::write_sorted(value, {.escape_from = 0x80, .refuse_duplicates = false});
  return sha256_hex(bytes.value_or(std::string())).value_or(std::string());
}

std::string request_fingerprint(const Binding& binding, const json::Value& request) {
  auto member = [&](std::string_view key) {
    const auto* v = request.find(key);
    return v != nullptr ? *v : json::Value();
  };
  json::Value object = json::Object{};
  object.push("model_id", binding.model_id);
  object.push("purpose", binding.purpose);
  object.push("state", member("state"));
  object.push("questions", member("questions"));
  object.push("context_tokens", std::uint64_t{16384});
  object.push("truncate", false);
  return digest(object);
}

Result<OwnedEngine> require_owned(std::string_view, ManagedServices&, const Binding&) {
  return fail("system_one_unavailable");
}

Result<Runtime*> require_runtime(std::optional<Runtime>& slot, const Binding& binding) {
  if (!slot || slot->invalidated || base(slot->binding) != base(binding)) {
    return fail("system_one_local_runtime_changed");
  }
  return &*slot;
}

WireResponse reply(const Binding& binding, json::Value answer) {
  auto& members = answer.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.key == "contract" || m.key == "binding"; });
  answer.push("contract", kContract);
  answer.push("binding", serialize(binding));
  return WireResponse::of(SystemOneStatusResponse{std::move(answer)});
}

bool valid_request_id(std::string_view text) {
  return text.size() == 32 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<json::Value> job_snapshot(const Job& job) {
  if (job.abandoned) return fail("system_one_unavailable");
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? json::Value(*t) : json::Value(); };
  json::Value settlement;
  if (job.settled) {
    json::Value s = json::Object{};
    s.push("receipt_digest", sha256_hex(job.binding.receipt).value_or(std::string()));
    s.push("request_id", job.request_id);
    s.push("request_fingerprint", text_or_null(job.request_fingerprint));
    s.push("dispatched", job.dispatched);
    s.push("request_bytes", job.request_bytes);
    s.push("state", job.job_state);
    s.push("reason_code", text_or_null(job.job_reason));
    s.push("response_fingerprint", text_or_null(job.response_fingerprint));
    settlement = digest(s);
  } else if (std::chrono::steady_clock::now() >= job.deadline) {
    return fail("system_one_unavailable");
  }
  json::Value snapshot = json::Object{};
  snapshot.push("request_id", job.request_id);
  snapshot.push("state", job.job_state);
  snapshot.push("dispatched", job.dispatched);
  snapshot.push("request_bytes", job.request_bytes);
  snapshot.push("reason_code", text_or_null(job.job_reason));
  snapshot.push("result", json::Value());
  snapshot.push("settlement_fingerprint", std::move(settlement));
  snapshot.push("response_fingerprint", text_or_null(job.response_fingerprint));
  return snapshot;
}

void retire_responses(Job& job) {
  job.qualification_aborted = true;
  job.answers.reset();
  job.observation.reset();
}

bool system_one_has_unsettled(ManagedServices& services, std::string_view receipt) {
  for (const auto& [key, job] : actor_state(services).jobs) {
    std::lock_guard guard(job->lock);
    if (job->poisoned || (job->binding.receipt == receipt && !job->settled)) return true;
  }
  return false;
}

Result<std::vector<double>> probability_list(const json::Value& object) {
  if (!object.is_object()) return fail("system_one_local_engine_unqualified");
  json::Value sorted = object;
  sorted.normalize();
  std::vector<double> values;
  for (const auto& m : sorted.as_object()) {
    auto d = m.value.to_double();
    if (!d || !std::isfinite(*d) || *d < 0.0 || *d > 1.0) return fail("system_one_local_engine_unqualified");
    values.push_back(*d);
  }
  return values;
}

}  // namespace kelto::runtime_control::managed::system_one
