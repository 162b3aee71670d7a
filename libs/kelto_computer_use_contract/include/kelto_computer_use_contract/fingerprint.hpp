#pragma once

// Names of an action that do not depend on how it travelled. The replay
// fingerprint recognises the same action arriving again; the action
// fingerprint binds approvals to the action and the app it targets; the
// expected backend action identifier is the one the agent backend computes
// from the tool call, so its bytes follow the request writer exactly.
// Observations are never fingerprinted: "computer_action_required".

#include <string>
#include <string_view>

#include "kelto_computer_use_contract/request.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

inline constexpr std::string_view kBackendActionIdPrefix = "computer_action_";

// The canonical request, written, without its two receipts: a receipt is
// permission for the action, not part of it.
[[nodiscard]] Result<json::Value> canonical_action_value(const ComputerRequest& request);

// Lower-case hex SHA-256 of the canonical bytes of the canonical action value.
[[nodiscard]] Result<std::string> replay_fingerprint(const ComputerRequest& request);

// As the replay fingerprint, with "canonical_app_identity" added at the top
// level; the identity passes the printable rule (256 bytes), else
// "computer_request_invalid".
[[nodiscard]] Result<std::string> action_fingerprint(const ComputerRequest& request, std::string_view identity);

// "computer_action_" and the hex SHA-256 of the canonical bytes of
// {"arguments": the request as written (not canonicalised) without scope,
// checked file source, receipts and fallback authority, "chat_id",
// "profile_id", "run_id", "tool_call_id": the scope's}.
[[nodiscard]] Result<std::string> expected_backend_action_id(const ComputerRequest& request);

}  // namespace kelto::computer_use
