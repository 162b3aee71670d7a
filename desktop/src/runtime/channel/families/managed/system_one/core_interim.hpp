#pragma once

// INTERIM: the least of the actor's shared helpers (binding rules, digest,
// ownership checks, job table) that qualification needs, declared here until
// the job-table module that owns them lands. Their definitions in
// core_interim.cpp are minimal stand-ins; fold every caller onto the owner's
// declarations at merge and delete both files.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::system_one {

// The actor's state inside the services table, created on first use.
[[nodiscard]] SystemOneState& actor_state(ManagedServices& services);

[[nodiscard]] Result<Binding> parse_binding(std::string_view contract, const json::Value& value);
[[nodiscard]] json::Value binding_value(const Binding& binding);
// The binding without its purpose: what names one engine runtime.
[[nodiscard]] json::Value binding_base(const Binding& binding);
[[nodiscard]] bool same_binding(const Binding& a, const Binding& b);

// SHA-256 of the value's canonical bytes, lower-case hex.
[[nodiscard]] std::string digest(const json::Value& value);
[[nodiscard]] std::string request_fingerprint(const Binding& binding, const json::Value& request);

struct OwnedEngine {
  std::string artifact_fingerprint;
  std::string engine_fingerprint;
  std::string endpoint;
};
[[nodiscard]] Result<OwnedEngine> require_owned(const SessionContext& session, ManagedServices& services,
                                                const Binding& binding);
[[nodiscard]] Result<Runtime*> require_runtime(std::optional<Runtime>& slot, const Binding& binding);

[[nodiscard]] WireResponse reply(const Binding& binding, json::Value answer);

[[nodiscard]] std::string job_key(std::string_view receipt, std::string_view request_id);
[[nodiscard]] bool valid_request_id(std::string_view text);
// Under the job's lock.
[[nodiscard]] Result<json::Value> job_snapshot(const Job& job);
void retire_responses(Job& job);
[[nodiscard]] bool system_one_has_unsettled(ManagedServices& services, std::string_view receipt);

// The runtime's adapter and identity fingerprints, read from its engine
// record until the runtime record carries them as members.
[[nodiscard]] std::string runtime_adapter_fingerprint(const Runtime& runtime);
[[nodiscard]] std::string runtime_identity_fingerprint(const Runtime& runtime);

}  // namespace kelto::runtime_control::managed::system_one
