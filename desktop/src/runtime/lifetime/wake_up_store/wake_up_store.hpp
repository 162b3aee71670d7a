#pragma once

// The wake-up run store: the fenced state changes of the runtime's wake-ups
// (scheduled, manual and event-triggered agent runs). The runtime owns the
// database and its tables `wake_ups` and `wake_up_runs`; its scheduler and
// workers ask the desktop to claim a run, renew its lease, store its outcome,
// record a schedule tick or recover a stale run, and each request is one
// short immediate transaction on the file the request names.
//
// Times are never taken from the desktop's clock: every operation receives
// the runtime's `now` and stores or compares that, through SQLite's
// `datetime` function unless a byte-wise comparison is named.
//
// Each request is the control channel's payload record of its operation:
// keys the operation does not know are ignored with their values.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::wake_up_store {

// A refusal of the outcome, tick and recovery operations: a reason code and
// a companion word the caller passes on beside it ("dead_letter",
// "unsupported_contract", "state_conflict", "not_due", "not_stale" or empty).
// Both are static text.
struct Refusal {
  std::string_view reason_code;
  std::string_view companion{};
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

template <class T>
using StoreResult = std::expected<T, Refusal>;

struct StoreContext {
  // `database_path` is opened only when it resolves to a regular file inside
  // this directory, the runtime's data root.
  std::filesystem::path data_root;
  // Where new run identifiers come from.
  EntropySource entropy = system_entropy();
};

// The value the desktop writes into `updated_by` for the writes that follow a
// run (outcomes, ticks, recovery).
inline constexpr std::string_view kWriterTag = "desktop-wake-up-store";
// The tag of the scheduler's own "needs_attention" decisions.
inline constexpr std::string_view kSchedulerTag = "wake-up-scheduler";

namespace run_lease {

// The payload of "persist_wake_up_run_claim" and "renew_wake_up_run_lease".
struct LeaseRequest {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_run_id;
  std::string now;
  std::string worker_id;
  // Chosen by the worker as the proof of its lease; only stored and compared.
  SecretString lease_token;
  std::uint64_t lease_seconds = 0;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &LeaseRequest::database_path),
                 json::required("tenant_id", &LeaseRequest::tenant_id),
                 json::required("workspace_id", &LeaseRequest::workspace_id),
                 json::required("wake_up_run_id", &LeaseRequest::wake_up_run_id),
                 json::required("now", &LeaseRequest::now),
                 json::required("worker_id", &LeaseRequest::worker_id),
                 json::required("lease_token", &LeaseRequest::lease_token),
                 json::required("lease_seconds", &LeaseRequest::lease_seconds));
};

// Turns a due "queued" or "retry" run into a "running" run leased to the
// worker. Success: the lease length. A run whose definition no longer
// accepts it is cancelled as superseded (committed) and answered
// "durable_wake_up_run_not_claimable".
[[nodiscard]] Result<std::uint64_t> persist_run_claim_fenced(const StoreContext& context,
                                                             const LeaseRequest& request);

// Moves the lease's expiry to `now` plus the lease length, for the worker
// holding the unexpired lease. Success: the lease length.
[[nodiscard]] Result<std::uint64_t> renew_run_lease(const StoreContext& context,
                                                    const LeaseRequest& request);

}  // namespace run_lease

namespace run_outcome {

// The payload of "persist_wake_up_run_outcome".
struct OutcomeRequest {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_id;
  std::string wake_up_run_id;
  std::string worker_id;
  SecretString lease_token;
  std::string now;
  std::uint64_t attempt_number = 0;
  std::string status;          // the outcome
  std::string wake_up_status;  // the definition status the worker asks for
  std::optional<std::string> retry_after_at{};
  std::optional<std::string> error_code{};
  std::optional<std::string> execution_run_id{};
  std::optional<std::string> publication_id{};
  std::optional<std::string> trace_artifact_ref{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &OutcomeRequest::database_path),
                 json::required("tenant_id", &OutcomeRequest::tenant_id),
                 json::required("workspace_id", &OutcomeRequest::workspace_id),
                 json::required("wake_up_id", &OutcomeRequest::wake_up_id),
                 json::required("wake_up_run_id", &OutcomeRequest::wake_up_run_id),
                 json::required("worker_id", &OutcomeRequest::worker_id),
                 json::required("lease_token", &OutcomeRequest::lease_token),
                 json::required("now", &OutcomeRequest::now),
                 json::required("attempt_number", &OutcomeRequest::attempt_number),
                 json::required("status", &OutcomeRequest::status),
                 json::required("wake_up_status", &OutcomeRequest::wake_up_status),
                 json::nullable("retry_after_at", &OutcomeRequest::retry_after_at),
                 json::nullable("error_code", &OutcomeRequest::error_code),
                 json::nullable("execution_run_id", &OutcomeRequest::execution_run_id),
                 json::nullable("publication_id", &OutcomeRequest::publication_id),
                 json::nullable("trace_artifact_ref", &OutcomeRequest::trace_artifact_ref));
};

// The run and its definition were both written.
struct Committed {
  std::uint64_t state_version = 0;  // the definition's new state version
  friend bool operator==(const Committed&, const Committed&) = default;
};

// The run was closed but its definition had moved on and was left alone.
struct DefinitionSuperseded {
  std::uint64_t state_version = 0;  // as read; 1 when the definition is missing
  std::string stored_status;        // the status actually stored for the run
  friend bool operator==(const DefinitionSuperseded&, const DefinitionSuperseded&) = default;
};

using OutcomeResult = std::variant<Committed, DefinitionSuperseded>;

[[nodiscard]] StoreResult<OutcomeResult> persist_run_outcome_with_retry(
    const StoreContext& context, const OutcomeRequest& request);

}  // namespace run_outcome

namespace schedule_tick {

// The payload of "persist_wake_up_schedule_tick".
struct TickRequest {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_id;
  std::uint64_t expected_state_version = 0;
  std::string now;
  std::optional<std::string> next_run_at{};
  std::string worker_id;  // validated, not stored

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &TickRequest::database_path),
                 json::required("tenant_id", &TickRequest::tenant_id),
                 json::required("workspace_id", &TickRequest::workspace_id),
                 json::required("wake_up_id", &TickRequest::wake_up_id),
                 json::required("expected_state_version", &TickRequest::expected_state_version),
                 json::required("now", &TickRequest::now),
                 json::nullable("next_run_at", &TickRequest::next_run_at),
                 json::required("worker_id", &TickRequest::worker_id));
};

enum class TickOutcome : std::uint8_t { queued, skipped_overlap, coalesced };

// "queued", "skipped_overlap" or "coalesced".
[[nodiscard]] std::string_view outcome_word(TickOutcome outcome) noexcept;

struct RunRecorded {
  std::string run_id;  // the new run's, or the in-flight run's when coalesced
  TickOutcome outcome{};
  std::uint64_t state_version = 0;  // expected_state_version + 1
  friend bool operator==(const RunRecorded&, const RunRecorded&) = default;
};

// The definition was put into "needs_attention" instead of running.
struct NoRun {
  std::uint64_t state_version = 0;
  friend bool operator==(const NoRun&, const NoRun&) = default;
};

using TickResult = std::variant<RunRecorded, NoRun>;

[[nodiscard]] StoreResult<TickResult> persist_schedule_tick_with_optional_next(
    const StoreContext& context, const TickRequest& request);

}  // namespace schedule_tick

namespace stale_recovery {

// The payload of "recover_wake_up_run".
struct RecoveryRequest {
  std::string database_path;
  std::string tenant_id;
  std::string workspace_id;
  std::string wake_up_run_id;
  std::string now;
  std::string stale_before;  // leases that expired at or before it are stale

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &RecoveryRequest::database_path),
                 json::required("tenant_id", &RecoveryRequest::tenant_id),
                 json::required("workspace_id", &RecoveryRequest::workspace_id),
                 json::required("wake_up_run_id", &RecoveryRequest::wake_up_run_id),
                 json::required("now", &RecoveryRequest::now),
                 json::required("stale_before", &RecoveryRequest::stale_before));
};

enum class RecoveryLabel : std::uint8_t { recovered_retry, recovered_dead_letter, recovered };

// "recovered_retry", "recovered_dead_letter" or "recovered".
[[nodiscard]] std::string_view label_word(RecoveryLabel label) noexcept;

struct Recovered {
  std::uint64_t state_version = 0;  // the definition's, after the operation
  RecoveryLabel label{};
  friend bool operator==(const Recovered&, const Recovered&) = default;
};

// The run was cancelled: its definition is gone or was reconfigured.
struct DefinitionSuperseded {
  std::uint64_t state_version = 0;  // as read, at least 1
  friend bool operator==(const DefinitionSuperseded&, const DefinitionSuperseded&) = default;
};

using RecoveryResult = std::variant<Recovered, DefinitionSuperseded>;

[[nodiscard]] StoreResult<RecoveryResult> recover_stale_run(const StoreContext& context,
                                                            const RecoveryRequest& request);

}  // namespace stale_recovery

}  // namespace kelto::wake_up_store
