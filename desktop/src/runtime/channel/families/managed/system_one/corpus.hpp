#pragma once

// The qualification corpus and the adapter files built into the program:
// the fixed cases a pending qualification may run as probes, the overflow
// probe, and the fingerprint that ties the runtime's adapter to the
// desktop's copy.

#include <array>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"

namespace kelto::runtime_control::managed::system_one {

// The order in which experiments list the purposes.
inline constexpr std::array<std::string_view, 2> kPurposes{"workflow_page_read", "find_by_meaning"};

// The parsed corpus, checked for its contract, context, eight cases per
// purpose and local thresholds of both models; parsed on every call, or
// "system_one_local_engine_unqualified".
[[nodiscard]] Result<json::Value> corpus();

// The probe whose state (16,385 numbered lines) cannot fit the context.
[[nodiscard]] json::Value overflow_request(std::string_view model_id);

// Whether the request is one of the corpus cases of the binding's purpose or
// the overflow probe, with the binding's model; a failure is the corpus's.
[[nodiscard]] Result<bool> allowed_probe(const Binding& binding, const json::Value& request);

// Lower-case hex SHA-256 of the bytes.
[[nodiscard]] std::string hex_digest(std::string_view bytes);

// The digest of the object from adapter file name to its bytes' SHA-256,
// or "system_one_local_engine_unqualified".
[[nodiscard]] Result<std::string> compiled_adapter_fingerprint();

// Whether two JSON values are equal with object members compared by key,
// whatever their order.
[[nodiscard]] bool same_json(const json::Value& a, const json::Value& b);

}  // namespace kelto::runtime_control::managed::system_one
