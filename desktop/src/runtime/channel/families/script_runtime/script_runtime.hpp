#pragma once

// Script runtime admission: the managed backend asks, with the script token,
// for the admission record that binds the verified script cell runner to this
// desktop, this backend process and this session; and the backend, alone
// among the managed services, is handed the script lane when it starts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/script_runtime/responses.hpp"
#include "runtime/channel/protocol/wire_response.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"

namespace kelto::runtime_control {

struct BridgeInner;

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

namespace script_runtime {

[[nodiscard]] WireResponse admission_response(BridgeInner& bridge);

// The family's handler: "script_runtime_admission" answered from the
// session's admitted script runtime and its live backend.
[[nodiscard]] std::shared_ptr<FamilyHandler> handler(BridgeInner& session);

// Removes every variable whose upper-case name begins with
// "KELTO_RUNTIME_SCRIPT_" from a managed service's environment; the backend
// ("backend") then gets the script lane's endpoint, token and session.
void attach_backend_handoff(const BridgeInner& bridge, std::string_view service_kind,
                            const Environment& desktop_environment, Environment& command_environment);

}  // namespace script_runtime
}  // namespace kelto::runtime_control
