#pragma once

// The system-one job table: the checks that an engine instance is the
// desktop's own and its runtime qualified, admission, the four operations on
// the control channel, and what the supervisor asks of the table when an
// engine stops or dies.

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::system_one {

// At most this many jobs hold capacity, and settled jobs beyond it are pruned.
inline constexpr std::size_t kMaxJobs = 4'096;
inline constexpr std::uint64_t kMaxTimeoutMs = 30'000;
inline constexpr std::size_t kMaxRequestBytes = 4'194'304;
// The OS name of a runner thread ("system-one-owned-job" is longer than
// Linux keeps).
inline constexpr const char* kRunnerThreadOsName = "system-one-job";

// What proves the engine instance is the desktop's own, launched for this
// session, unchanged and resident on its GPU.
struct OwnedEngine {
  std::string artifact_fingerprint;
  std::string engine_fingerprint;
  std::string endpoint;
};

// Runs with the services lock held.
[[nodiscard]] Result<OwnedEngine> require_owned(std::string_view session_id, ManagedServices& services,
                                                const Binding& binding);
// The qualified runtime the binding addresses (purpose aside), else
// "system_one_local_runtime_changed".
[[nodiscard]] Result<Runtime*> require_runtime(std::optional<Runtime>& runtime, const Binding& binding);
// Re-checks ownership for a job's runner (in the session the job was begun
// in) and hands it what it needs to reach the engine. Takes the services
// lock, then the job's lock; the caller holds neither.
[[nodiscard]] Result<ConnectionAuthority> job_current(ManagedState& state, const std::shared_ptr<Job>& job);

// The job's answer object; the caller holds the job's lock.
[[nodiscard]] Result<json::Value> job_snapshot(const Job& job);

// Whether a job's state carries image or audio input.
[[nodiscard]] bool state_has_media(const json::Value& state);
// The request body sent to the engine, once the request passes every rule;
// else "system_one_request_invalid".
[[nodiscard]] Result<std::string> validate_request(const Binding& binding, const json::Value& request);

// Admission under the services lock.
[[nodiscard]] Status admit_job_capacity(const SystemOneState& table);
[[nodiscard]] Status admit_preparation_job(const SystemOneState& table, const Binding& binding,
                                           std::string_view pending_qualification_id, bool begun);
// Removes the oldest settled jobs that hold no capacity and are no probes of
// the pending qualification until a new job fits within kMaxJobs; their
// runner threads go to `system_one_threads` for joining.
void prune_settled_jobs(ManagedServices& services);

// Under the caller's services lock.
[[nodiscard]] bool system_one_has_unsettled(ManagedServices& services, std::string_view receipt);
[[nodiscard]] std::vector<std::thread> system_one_owned_process_dead(ManagedServices& services,
                                                                     std::string_view receipt);

[[nodiscard]] WireResponse system_one_begin(const SessionContext& session, ManagedState& state,
                                            const payload::SystemOneBegin& request);
[[nodiscard]] WireResponse job_operation(const SessionContext& session, ManagedState& state,
                                         const payload::SystemOneJob& request, bool cancel);
[[nodiscard]] WireResponse system_one_status(const SessionContext& session, ManagedState& state,
                                             const payload::SystemOneStatus& request);

}  // namespace kelto::runtime_control::managed::system_one
