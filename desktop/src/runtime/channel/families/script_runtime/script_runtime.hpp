#pragma once

// Script runtime admission: the managed backend asks, with the script token,
// for the admission record that binds the verified script cell runner to this
// desktop, this backend process and this session; and the backend, alone
// among the managed services, is handed the script lane when it starts.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/channel/families/script_runtime/responses.hpp"
#include "runtime/channel/protocol/wire_response.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"

namespace kelto::runtime_control {

class ManagedServicesPort;

// The script runtime admitted for the configured launch.
class ScriptRuntimeOwner {
 public:
  virtual ~ScriptRuntimeOwner() = default;
  // Re-checks the engine and gives the admission record for this backend, or
  // a script runtime reason code.
  virtual Result<ScriptRuntimeAdmission> read(std::uint32_t backend_pid) = 0;
};

// Either the admitted owner or the reason configuring it gave.
struct ScriptRuntimeSlot {
  std::shared_ptr<ScriptRuntimeOwner> owner;
  std::string reason_code;

  [[nodiscard]] static ScriptRuntimeSlot unavailable() {
    return {nullptr, "script_runtime_unavailable"};
  }
};

// What the family sees of the session: its stop flag, the slot of the script
// runtime admitted for the configured launch, and the managed services that
// know the live backend.
struct ScriptRuntimeContext {
  const std::atomic<bool>* stopping = nullptr;
  Guarded<ScriptRuntimeSlot>* slot = nullptr;
  std::shared_ptr<ManagedServicesPort> managed;
};

// The family's handler: "script_runtime_admission" answered from the
// session's admitted script runtime and its live backend.
[[nodiscard]] std::shared_ptr<FamilyHandler> script_runtime_handler(ScriptRuntimeContext context);

namespace script_runtime {

[[nodiscard]] WireResponse admission_response(const ScriptRuntimeContext& context);

// The script lane as the backend is handed it.
struct ScriptLane {
  std::string_view endpoint;
  std::string_view token;
  std::string_view session_id;
};

// Removes every variable whose upper-case name begins with
// "KELTO_RUNTIME_SCRIPT_" from a managed service's environment; the backend
// ("backend") then gets the script lane's endpoint, token and session.
void attach_backend_handoff(const ScriptLane& lane, std::string_view service_kind,
                            const Environment& desktop_environment, Environment& command_environment);

}  // namespace script_runtime
}  // namespace kelto::runtime_control
