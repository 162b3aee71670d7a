#pragma once

// INTERIM: the least of the actor's shared helpers (binding rules, digest,
// ownership checks, job table) that qualification needs, declared here with
// the names and signatures of the binding and job-table modules until those
// land. The definitions in core_interim.cpp are minimal stand-ins. At merge:
// include binding.hpp and jobs.hpp instead, call `job->retire_responses()`,
// and delete both files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::system_one {

inline constexpr std::string_view kMlxModel = "mlx-community/norrel-flash-4bit";
inline constexpr std::string_view kGgufModel = "ggml-org/Norrel-Flash-GGUF:Norrel-Flash-Q4_K_M.gguf";
inline constexpr std::uint64_t kContextTokens = 16'384;

// The actor's state inside the services table, created on first use.
[[nodiscard]] SystemOneState& actor_state(ManagedServices& services);

[[nodiscard]] Result<Binding> parse_binding(std::string_view contract, const json::Value& value);
[[nodiscard]] json::Value serialize(const Owner& owner);
[[nodiscard]] json::Value serialize(const Binding& binding);
// The binding without its purpose: what names one engine runtime.
[[nodiscard]] json::Value base(const Binding& binding);
[[nodiscard]] bool operator==(const Binding& a, const Binding& b) noexcept;

// SHA-256 of the value's canonical bytes, lower-case hex.
[[nodiscard]] std::string digest(const json::Value& value);
[[nodiscard]] std::string request_fingerprint(const Binding& binding, const json::Value& request);

struct OwnedEngine {
  std::string artifact_fingerprint;
  std::string engine_fingerprint;
  std::string endpoint;
};
[[nodiscard]] Result<OwnedEngine> require_owned(std::string_view session_id, ManagedServices& services,
                                                const Binding& binding);
[[nodiscard]] Result<Runtime*> require_runtime(std::optional<Runtime>& slot, const Binding& binding);

[[nodiscard]] WireResponse reply(const Binding& binding, json::Value answer);

[[nodiscard]] bool valid_request_id(std::string_view text);
// Under the job's lock.
[[nodiscard]] Result<json::Value> job_snapshot(const Job& job);
void retire_responses(Job& job);
// The values of an object in key-byte order, each a probability.
[[nodiscard]] Result<std::vector<double>> probability_list(const json::Value& object);
[[nodiscard]] bool system_one_has_unsettled(ManagedServices& services, std::string_view receipt);

}  // namespace kelto::runtime_control::managed::system_one
