#pragma once

// The permission mode an agent run works in, as requests name it. It decides
// whether a single eligible account still needs the user's confirmation, and
// which run permission a password change must find.
//
// Text is read by name only: "guarded", "hitl" or "kelto" (or an object
// whose single key names it with a null value). Content that was buffered
// before its record was known also accepts the mode's position, 0, 1 or 2,
// in place of the name. Reason codes: "json_unknown_variant" (another name),
// "json_number_out_of_range" (a position past the last mode),
// "json_type_invalid".

#include <array>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"

template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::run_cancellation::CredentialRunMode> =
    std::array<std::string_view, 3>{"guarded", "hitl", "kelto"};

namespace kelto::credentials::uses {

using CredentialRunMode = run_cancellation::CredentialRunMode;

// Where the value comes from: request text as it arrived, or content held
// as a generic value before its record was known.
enum class RunModeSource : std::uint8_t { text, buffered };

[[nodiscard]] Result<CredentialRunMode> read_run_mode(json::Value& value, RunModeSource source);

}  // namespace kelto::credentials::uses
