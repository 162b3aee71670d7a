#pragma once

// The response records of the script-runtime family. Each is written through
// WireResponse::of: "kind" first, then its members in the order declared
// here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

// The admission record of the script runtime, written flat after "kind".
struct ScriptRuntimeAdmission {
  std::string contract_version;
  std::string application_session_id;
  std::string runtime_mode;
  std::string app_identifier;
  std::uint32_t native_pid = 0;
  std::string native_executable;
  std::string native_executable_sha256;
  std::uint32_t backend_pid = 0;
  std::string engine_executable;
  std::string engine_sha256;
  static constexpr std::string_view kind = "script_runtime_admission";
  static constexpr auto keys = json::keys(
      json::required("contract_version", &ScriptRuntimeAdmission::contract_version),
      json::required("application_session_id", &ScriptRuntimeAdmission::application_session_id),
      json::required("runtime_mode", &ScriptRuntimeAdmission::runtime_mode),
      json::required("app_identifier", &ScriptRuntimeAdmission::app_identifier),
      json::required("native_pid", &ScriptRuntimeAdmission::native_pid),
      json::required("native_executable", &ScriptRuntimeAdmission::native_executable),
      json::required("native_executable_sha256", &ScriptRuntimeAdmission::native_executable_sha256),
      json::required("backend_pid", &ScriptRuntimeAdmission::backend_pid),
      json::required("engine_executable", &ScriptRuntimeAdmission::engine_executable),
      json::required("engine_sha256", &ScriptRuntimeAdmission::engine_sha256));
};

// The admission answer; unwritable when a path is not valid UTF-8.
[[nodiscard]] WireResponse script_runtime_admission_response(const ScriptRuntimeAdmission& record);

}  // namespace kelto::runtime_control
