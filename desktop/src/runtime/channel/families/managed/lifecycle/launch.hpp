#pragma once

// The one start path of every managed service kind: the request is checked,
// the table consulted, GPU memory admitted, the child's command and
// environment assembled, the child started under the managed-lifetime
// supervisor in its own process group with its output drained into its log,
// the started process admitted (identity, worker authority, secret
// hand-off), and the instance recorded under a fresh receipt. Readiness is
// never awaited here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::lifecycle {

struct StartRequest {
  ServiceKind kind = ServiceKind::backend;
  std::string executable;
  std::vector<std::string> args;
  StringMap env;
  SecretStringMap secret_env;  // empty for kinds without one
  std::string endpoint;
  std::string gpu_device;  // empty for kinds without one
  std::string log_path;
  std::optional<ManagedGpuAdmission> gpu_admission;
  std::optional<ManagedPreparationLaunch> preparation;
};

// "accepted" with the service, the program's pid and the receipt, or the
// refusal; codes of the "managed_stt_" form come back in the kind's family.
[[nodiscard]] WireResponse start_service_internal(const SessionContext& session, ManagedState& state,
                                                  StartRequest request);

// The candidate server of a model preparation, beside the kind's serving
// instance.
[[nodiscard]] WireResponse spawn_candidate_service(const SessionContext& session, ManagedState& state,
                                                   StartRequest request);

// A GPU kind started from an executable named "llama-server" (or
// "llama-server.exe"): it gets its own API key and a readiness marker.
[[nodiscard]] bool official_llama_server(ServiceKind kind, std::string_view executable);

}  // namespace kelto::runtime_control::managed::lifecycle
