#pragma once

// The reason codes of the code-intelligence servers' operations.

#include <string_view>

namespace kelto::code_intelligence::code {

inline constexpr std::string_view kRequestInvalid = "code_intelligence_request_invalid";
inline constexpr std::string_view kSessionLimitReached = "code_intelligence_session_limit_reached";
inline constexpr std::string_view kSessionAlreadyExists = "code_intelligence_session_already_exists";
inline constexpr std::string_view kSessionMissing = "code_intelligence_session_missing";
inline constexpr std::string_view kServerStartFailed = "code_intelligence_server_start_failed";
inline constexpr std::string_view kSandboxUnavailable = "code_intelligence_sandbox_unavailable";
inline constexpr std::string_view kProcessGroupInvalid = "code_intelligence_process_group_invalid";
inline constexpr std::string_view kInputFailed = "code_intelligence_input_failed";
inline constexpr std::string_view kStatusUnavailable = "code_intelligence_status_unavailable";
inline constexpr std::string_view kStopFailed = "code_intelligence_stop_failed";
inline constexpr std::string_view kStateUnavailable = "code_intelligence_state_unavailable";

}  // namespace kelto::code_intelligence::code
