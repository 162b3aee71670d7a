#pragma once

// The supervisor side of the model workers' two callbacks: a serving worker
// obtains the signed HTTP authority of its lane, and a preparation worker
// reports, observes and measures its preparation. The control channel checks
// session, stop state, connection and claimed service first; the checks here
// prove that the caller is the process launched for that instance.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/protocol/operation.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::dispatch {

inline constexpr std::string_view kWorkerHttpContract = "worker-http-v1";
inline constexpr std::string_view kLlamaApiKeyContract = "llama-api-key-v1";

// The origin "http://{host}:{port}" of a plain loopback HTTP listener (an
// IPv4 address in 127.0.0.0/8, "localhost" rendered 127.0.0.1, or [::1]) with
// an explicit port and an empty or "/v1" path; else
// "worker_http_authority_unavailable".
[[nodiscard]] Result<std::string> worker_listener_origin(std::string_view endpoint);

// The authority of a worker kind's instance with a fresh 32-byte token.
[[nodiscard]] Result<ManagedWorkerHttpAuthority> build_worker_http_authority(std::string_view session_id,
                                                                             ServiceKind kind,
                                                                             std::string_view endpoint,
                                                                             std::string_view receipt, std::uint32_t pid,
                                                                             std::string_view contract_version);

// Whether the preparation's worker is still the process launched for it.
[[nodiscard]] Status verify_preparation_worker(ManagedState& state, ManagedServices& services,
                                               std::string_view preparation_id);

// The worker check, then the unmeasured, unverified sample (no device is
// queried).
[[nodiscard]] Result<GpuSample> sample_preparation_gpu(ManagedState& state, ManagedServices& services,
                                                       std::string_view preparation_id);

// The managed side of "worker_http_authority" after the channel's checks:
// the signed answer, or a failure (the channel answers
// "worker_http_authority_unavailable" for every one).
[[nodiscard]] Result<json::Value> grant_worker_http_authority(const SecretString& key, std::string_view session_id,
                                                              ManagedState& state, ServiceKind kind,
                                                              const json::Value& request,
                                                              std::string_view request_digest);

// "worker_preparation_report", "_observe" and "_measure" after the channel's
// session and key checks: the preparation whose key has that identifier, the
// request verified under its key and binding before anything is looked at
// or changed, its worker's identity, then the answer signed.
[[nodiscard]] WireResponse serve_preparation_worker(ManagedState& state, Operation op, std::string_view key_id,
                                                    const json::Value& request, std::string_view signature);

}  // namespace kelto::runtime_control::managed::dispatch
