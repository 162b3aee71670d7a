#pragma once

// Request members used across the record tests: well-formed values of the
// nested records, written as the runtime writes them.

#include <string>
#include <string_view>

namespace kelto::runtime_control::testing {

inline constexpr std::string_view kOwner =
    R"({"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"})";

inline std::string policy(std::string_view extra = {}) {
  return R"({"default_decision":"deny","destinations":[{"host":"example.com","port":443,"decision":"allow"}])" +
         std::string(extra) + "}";
}

// An admission with every required key, the policy replaced when given.
inline std::string admission(std::string_view policy_text = {}, std::string_view extra = {}) {
  return R"({"owner":)" + std::string(kOwner) +
         R"(,"runtime_session_id":"rs","native_owner_revision":"rev","terminal_session_id":"ts",)"
         R"("terminal_generation":3,"run_id":"run","command_id":"cmd","policy_revision":7,"policy":)" +
         (policy_text.empty() ? policy() : std::string(policy_text)) + std::string(extra) + "}";
}

inline constexpr std::string_view kControls =
    R"({"policy_revision":1,"read_only":false,"deny_network":true,"native_owner_revision":"rev"})";

// The required inline fields of "terminal_start", without "operation".
inline constexpr std::string_view kTerminalStartFields =
    R"("terminal_session_id":"ts","terminal_id":"t1","session_generation":3,"command_id":"cmd",)"
    R"("command":"ls","tty":true,"login":false,"yield_time_ms":250,"shell":"/bin/sh")";

inline std::string terminal_start_object(std::string_view extra = {}) {
  return R"({"operation":"terminal_start",)" + std::string(kTerminalStartFields) + std::string(extra) + "}";
}

inline std::string binding() {
  return R"({"owner":)" + std::string(kOwner) +
         R"(,"chat_id":"c","runtime_session_id":"rs","native_owner_revision":"rev","trusted_project_binding":"tp",)"
         R"("effective_policy_digest":"d","policy_revision":7,"terminal_generation":3,"run_id":"run","call_id":"call",)"
         R"("command_id":"cmd"})";
}

inline std::string source(std::string_view port = "443", std::string_view protocol = "\"connect\"") {
  return R"({"owner":)" + std::string(kOwner) +
         R"(,"runtime_session_id":"rs","native_owner_revision":"rev","terminal_session_id":"ts",)"
         R"("terminal_generation":3,"run_id":"run","call_id":"call","command_id":"cmd","pending_id":"pend",)"
         R"("policy_revision":7,"host":"example.com","port":)" +
         std::string(port) + R"(,"protocol":)" + std::string(protocol) + R"(,"addresses":["93.184.216.34"]})";
}

}  // namespace kelto::runtime_control::testing
