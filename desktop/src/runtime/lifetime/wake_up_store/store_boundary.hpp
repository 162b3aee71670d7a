#pragma once

// What the operations of the wake-up store share: opening the database, the
// validity rules of texts, destinations and continuation metadata, run
// identifiers and the scope diagnosis.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "runtime/lifetime/runtime_database.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"

namespace kelto::wake_up_store::store_boundary {

inline constexpr std::string_view kIdentifierInvalid = "durable_wake_up_identifier_invalid";
inline constexpr std::string_view kTimestampInvalid = "durable_wake_up_timestamp_invalid";
inline constexpr std::string_view kLeaseInvalid = "durable_wake_up_lease_invalid";
inline constexpr std::string_view kStatusInvalid = "durable_wake_up_status_invalid";
inline constexpr std::string_view kAttemptInvalid = "durable_wake_up_attempt_invalid";
inline constexpr std::string_view kRetryInputInvalid = "durable_wake_up_retry_input_invalid";
inline constexpr std::string_view kRetryExhausted = "durable_wake_up_retry_exhausted";
inline constexpr std::string_view kMetadataInvalid = "durable_wake_up_metadata_invalid";
inline constexpr std::string_view kContractUnsupported = "durable_wake_up_contract_unsupported";
inline constexpr std::string_view kDatabaseUnavailable = "durable_wake_up_database_unavailable";
inline constexpr std::string_view kSchemaInvalid = "durable_wake_up_schema_invalid";
inline constexpr std::string_view kTransactionFailed = "durable_wake_up_transaction_failed";
inline constexpr std::string_view kLeaseLost = "durable_wake_up_lease_lost";
inline constexpr std::string_view kRunNotOwned = "durable_wake_up_run_not_owned";
inline constexpr std::string_view kRunNotClaimable = "durable_wake_up_run_not_claimable";
inline constexpr std::string_view kScopeMismatch = "durable_wake_up_scope_mismatch";
inline constexpr std::string_view kStateConflict = "durable_wake_up_state_conflict";
inline constexpr std::string_view kNotDue = "durable_wake_up_not_due";
inline constexpr std::string_view kRunNotStale = "durable_wake_up_run_not_stale";
inline constexpr std::string_view kRunIdUnavailable = "durable_wake_up_run_id_unavailable";

// The companion of "durable_wake_up_contract_unsupported" where the caller
// passes one on.
inline constexpr std::string_view kUnsupportedCompanion = "unsupported_contract";

// A refusal, with its companion word when it has one.
[[nodiscard]] inline std::unexpected<Refusal> refuse(std::string_view code,
                                                     std::string_view companion = {}) {
  return std::unexpected(Refusal{code, companion});
}

// 1 to 256 printable bytes (no byte below 0x20, no 0x7F); present_identifier
// also requires the optional text to be there.
[[nodiscard]] bool valid_identifier(std::string_view text) noexcept;
[[nodiscard]] bool present_identifier(const std::optional<std::string>& text) noexcept;
// 1 to 64 printable bytes; its meaning is left to SQLite's datetime.
[[nodiscard]] bool valid_timestamp(std::string_view text) noexcept;
// 1 to 255 printable bytes.
[[nodiscard]] bool valid_metadata_text(std::string_view text) noexcept;

// Opens and configures the connection (busy time-out 5 s, write-ahead log,
// synchronous FULL, foreign keys). Any failure, a path outside the data root
// included, is "durable_wake_up_database_unavailable".
[[nodiscard]] StoreResult<runtime_database::Connection> open_database(const StoreContext& context,
                                                                      std::string_view path);

// Opens the database and begins "BEGIN IMMEDIATE".
[[nodiscard]] StoreResult<std::unique_ptr<runtime_database::Session>> begin(const StoreContext& context,
                                                                            std::string_view path);

[[nodiscard]] bool supported_destination(std::string_view destination) noexcept;
[[nodiscard]] bool valid_status(std::string_view status) noexcept;
[[nodiscard]] bool valid_wake_up_status(std::string_view status) noexcept;

// Where a run writes: its destination, session and optional target chat and
// goal (of a run or of a definition), as both tables name the columns.
struct Destination {
  std::string destination;
  std::string session_id;
  std::optional<std::string> target_chat_id;
  std::optional<std::string> goal_id;

  static constexpr auto columns = runtime_database::sql::columns(
      runtime_database::sql::col("destination", &Destination::destination),
      runtime_database::sql::col("session_id", &Destination::session_id),
      runtime_database::sql::col("target_chat_id", &Destination::target_chat_id),
      runtime_database::sql::col("goal_id", &Destination::goal_id));
};

[[nodiscard]] bool valid_run_destination_shape(std::string_view destination,
                                               std::string_view run_id, std::string_view session_id,
                                               const std::optional<std::string>& target_chat_id);

// The continuation source a binding snapshot carries: none, a copy of the
// source object, or a refusal; "durable_wake_up_contract_unsupported" comes
// with `unsupported_companion`.
[[nodiscard]] StoreResult<std::optional<json::Value>> continuation_source(
    std::string_view binding_snapshot, std::string_view unsupported_companion = {});

[[nodiscard]] bool valid_continuation_binding(const json::Value& source, const Destination& where);

[[nodiscard]] bool valid_continuation_definition(const json::Value& source,
                                                 const Destination& where,
                                                 std::string_view schedule_kind,
                                                 std::string_view stop_condition);

// Inside the open transaction: why a run was not found in the state an
// operation needed.
[[nodiscard]] std::string_view run_scope_reason(runtime_database::Connection& connection,
                                                std::string_view tenant_id,
                                                std::string_view workspace_id,
                                                std::string_view run_id);

// "wur-" and 24 lower-case hexadecimal digits from one 12-byte draw.
[[nodiscard]] StoreResult<std::string> new_run_id(const EntropySource& entropy);

// The checks a renewal, an outcome and a recovery make of the run they hold:
// supported destination, destination shape, a readable continuation source
// and, with one, a "scheduled" trigger and a valid continuation binding.
// `unsupported_companion` goes with "durable_wake_up_contract_unsupported".
[[nodiscard]] StoreResult<std::optional<json::Value>> check_run_metadata(
    std::string_view run_id, const Destination& where, std::string_view binding_snapshot,
    std::string_view trigger_type, std::string_view unsupported_companion);

}  // namespace kelto::wake_up_store::store_boundary
