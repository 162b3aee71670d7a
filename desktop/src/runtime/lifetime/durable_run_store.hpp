#pragma once

// The desktop's writes into the runtime's durable run store: recording that a
// run is to be cancelled ("cancel_requested") and later that it ended
// ("cancelled"), and then telling the credential broker to stop every
// credential use of the run. The database and its `run_records` table belong
// to the runtime; every column and payload field this module does not name is
// carried through unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::durable_run_store::cancellation {

// The payload of "persist_run_cancellation"; keys it does not know are
// ignored with their values.
struct CancellationRequest {
  std::string database_path;
  std::string run_id;
  std::uint64_t expected_state_version = 0;
  std::string target_status;  // "cancelled" or "cancel_requested"
  std::string event_kind;
  std::string reason_code;
  std::string now;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("database_path", &CancellationRequest::database_path),
                 json::required("run_id", &CancellationRequest::run_id),
                 json::required("expected_state_version", &CancellationRequest::expected_state_version),
                 json::required("target_status", &CancellationRequest::target_status),
                 json::required("event_kind", &CancellationRequest::event_kind),
                 json::required("reason_code", &CancellationRequest::reason_code),
                 json::required("now", &CancellationRequest::now));
};

enum class CancellationOutcome : std::uint8_t { cancelled, already_terminal, already_committed };

struct CancellationResult {
  CancellationOutcome outcome{};
  // The new state version after a fresh write, the stored one otherwise.
  std::uint64_t state_version = 0;
  friend bool operator==(const CancellationResult&, const CancellationResult&) = default;
};

// "cancelled", "already_terminal" or "already_committed".
[[nodiscard]] std::string_view outcome_word(CancellationOutcome outcome) noexcept;
// The code the control operation answers with: "durable_run_cancellation_committed",
// "..._already_terminal" or "..._already_committed".
[[nodiscard]] std::string_view outcome_reason_code(CancellationOutcome outcome) noexcept;

// The run's credential owner and its run id: what the credential broker needs
// to stop the run's credential uses.
struct CancellationScope {
  std::string profile_id;
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string run_id;
  friend bool operator==(const CancellationScope&, const CancellationScope&) = default;
};

// Tells the credential broker that the run is cancelled. Called after the
// transaction has ended; its result is neither awaited nor reported. An empty
// function means no broker is attached and nothing is signalled.
using RunCancellationSignal = std::function<void(const CancellationScope&)>;

struct StoreContext {
  // `database_path` is opened only when it resolves to a regular file inside
  // this directory, the runtime's data root.
  std::filesystem::path data_root;
  RunCancellationSignal signal;
};

[[nodiscard]] Result<CancellationResult> persist_cancellation_observed(
    const StoreContext& context, const CancellationRequest& request);

// "completed", "failed", "denied" and "cancelled".
[[nodiscard]] bool is_terminal(std::string_view status) noexcept;
// "cancelled" only from "cancel_requested"; "cancel_requested" from every
// status that the run state machine lets ask for cancellation.
[[nodiscard]] bool transition_allowed(std::string_view current, std::string_view target) noexcept;
// "cancelled" with "run_cancelled" or "run_cancelled_by_user";
// "cancel_requested" with "run_cancel_requested".
[[nodiscard]] bool event_matches_target(std::string_view event_kind,
                                        std::string_view target) noexcept;
// The scope, when the payload agrees with its row on run id, status and state
// version and carries four valid owner identifiers.
[[nodiscard]] std::optional<CancellationScope> cancellation_scope(const json::Value& payload,
                                                                  std::string_view run_id,
                                                                  std::string_view status,
                                                                  std::int64_t state_version);

}  // namespace kelto::durable_run_store::cancellation
