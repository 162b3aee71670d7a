// Schedule ticks: the runtime's scheduler decided that a time-based wake-up
// is due; the desktop records the consequence (a queued run, a run folded
// into the one still in flight, or a skipped occurrence) and moves the
// definition's next run time, all in one transaction conditioned on the
// state version the scheduler read.

#include <string>

#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

namespace kelto::wake_up_store::schedule_tick {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;
using namespace store_boundary;

constexpr std::string_view kConflictCompanion = "state_conflict";

struct Definition {
  Destination where;
  std::string instruction_path;
  std::string instruction_digest;
  std::optional<std::string> next_run_at;
  std::int64_t state_version = 0;
  std::string status;
  std::int64_t archived = 0;
  std::string binding_snapshot;
  std::string schedule_kind;
  std::string tool_policy;
  std::string stop_condition;
  std::optional<std::string> profile_id;
  std::optional<std::string> account_id;
  std::int64_t configuration_version = 0;
  static constexpr auto columns =
      sql::columns(sql::part(&Definition::where), sql::col("instruction_path", &Definition::instruction_path),
                   sql::col("instruction_digest", &Definition::instruction_digest),
                   sql::col("next_run_at", &Definition::next_run_at),
                   sql::col("state_version", &Definition::state_version), sql::col("status", &Definition::status),
                   sql::col("archived", &Definition::archived),
                   sql::col("binding_snapshot", &Definition::binding_snapshot),
                   sql::col("schedule_kind", &Definition::schedule_kind),
                   sql::col("tool_policy", &Definition::tool_policy),
                   sql::col("stop_condition", &Definition::stop_condition),
                   sql::col("profile_id", &Definition::profile_id), sql::col("account_id", &Definition::account_id),
                   sql::col("configuration_version", &Definition::configuration_version));
};

struct InFlightRun {
  std::string run_id;
  std::optional<std::int64_t> claimed_configuration_version;
  Destination where;
  static constexpr auto columns =
      sql::columns(sql::col("wake_up_run_id", &InFlightRun::run_id),
                   sql::col("claimed_configuration_version", &InFlightRun::claimed_configuration_version),
                   sql::part(&InFlightRun::where));
};

StoreResult<void> validate(const TickRequest& r) {
  for (const auto* id : {&r.tenant_id, &r.workspace_id, &r.wake_up_id, &r.worker_id}) {
    if (!valid_identifier(*id)) return refuse(kIdentifierInvalid);
  }
  if (!valid_timestamp(r.now) || (r.next_run_at && !valid_timestamp(*r.next_run_at))) {
    return refuse(kTimestampInvalid);
  }
  return {};
}

StoreResult<Definition> read_definition(db::Connection& connection, const TickRequest& r) {
  auto definition = db::select_one<Definition>(
      connection, "FROM wake_ups WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_id = ?3",
      r.tenant_id, r.workspace_id, r.wake_up_id);
  if (!definition) return refuse(kSchemaInvalid);
  if (!*definition) return refuse(kScopeMismatch);
  return std::move(**definition);
}

bool time_based(std::string_view schedule_kind) {
  return schedule_kind == "one_time" || schedule_kind == "interval" ||
         schedule_kind == "calendar" || schedule_kind == "cron" ||
         schedule_kind == "aligned_hourly";
}

// The scheduler's own decision to stop a definition: committed without a run.
StoreResult<TickResult> needs_attention(db::Connection& connection,
                                        db::ImmediateTransaction& transaction, const TickRequest& r,
                                        std::string_view reason, bool invalidate_tool_policy) {
  // The two decisions answer a statement that fails differently.
  const Refusal failed = invalidate_tool_policy ? Refusal{kTransactionFailed}
                                                : Refusal{kStateConflict, kConflictCompanion};
  const std::string statement =
      std::string("UPDATE wake_ups SET ") +
      (invalidate_tool_policy ? "tool_policy = 'invalid', " : "") +
      "status = 'needs_attention', next_run_at = NULL, last_error_reason_code = ?1, "
      "last_error_message = NULL, state_version = state_version + 1, updated_by = ?2, "
      "updated_at = ?3 "
      "WHERE tenant_id = ?4 AND workspace_id = ?5 AND wake_up_id = ?6 "
      "AND status = 'active' AND archived = 0 AND state_version = ?7";
  auto changed = db::run(connection, statement, reason, kSchedulerTag, r.now, r.tenant_id, r.workspace_id,
                         r.wake_up_id, static_cast<std::int64_t>(r.expected_state_version));
  if (!changed) return std::unexpected(failed);
  if (*changed != 1) return refuse(kStateConflict, kConflictCompanion);
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return NoRun{r.expected_state_version + 1};
}

StoreResult<std::optional<InFlightRun>> find_in_flight(db::Connection& connection,
                                                       const TickRequest& r) {
  auto run = db::select_one<InFlightRun>(
      connection,
      "FROM wake_up_runs WHERE tenant_id = ?1 AND workspace_id = ?2 AND wake_up_id = ?3 "
      "AND status IN ('queued', 'retry', 'running') ORDER BY queued_at LIMIT 1",
      r.tenant_id, r.workspace_id, r.wake_up_id);
  if (!run) return refuse(kTransactionFailed);
  return std::move(*run);
}

// Whether a tick may be folded into the in-flight run: it must still be bound
// to the current configuration and write where the definition now writes.
bool consistent(const InFlightRun& run, const Definition& d) {
  if (!run.claimed_configuration_version ||
      *run.claimed_configuration_version != d.configuration_version ||
      run.where.destination != d.where.destination || run.where.goal_id != d.where.goal_id) {
    return false;
  }
  const auto& dest = d.where.destination;
  if (dest == "thread" || dest == "task_chat" || dest == "existing_chat") {
    if (run.where.target_chat_id != d.where.target_chat_id) return false;
    const auto& expected_session =
        run.where.target_chat_id ? d.where.target_chat_id : std::optional(d.where.session_id);
    return expected_session && run.where.session_id == *expected_session;
  }
  return true;
}

StoreResult<std::string> create_run(db::Connection& connection, const StoreContext& context,
                                    const TickRequest& r, const Definition& d,
                                    TickOutcome outcome) {
  auto run_id = new_run_id(context.entropy);
  if (!run_id) return std::unexpected(run_id.error());
  const auto& dest = d.where.destination;
  const std::string session = (dest == "new_chat_each_run" || dest == "standalone")
                                  ? "scheduled-" + *run_id
                                  : d.where.target_chat_id.value_or(d.where.session_id);
  const bool skipped = outcome == TickOutcome::skipped_overlap;
  // ?1 run, ?2 tenant, ?3 workspace, ?4 wake-up, ?5 session, ?6 status, ?7 instruction path,
  // ?8 instruction digest, ?9 tool policy, ?10 error, ?11 now, ?12 finished, ?13 destination,
  // ?14 target chat, ?15 goal, ?16 binding snapshot, ?17 occurrence.
  auto changed = db::run(connection, R"sql(
INSERT INTO wake_up_runs (
  wake_up_run_id, tenant_id, workspace_id, wake_up_id, session_id, trigger_type, status,
  instruction_path, instruction_digest, tool_policy, summary, error_code, trace_artifact_ref,
  execution_run_id, publication_id, created_at, queued_at, claimed_at, started_at, finished_at,
  updated_at, attempt_number, retry_after_at, dead_lettered_at, destination, target_chat_id,
  goal_id, binding_snapshot, occurrence_at, coalesced_count, coalesced_through, attention_reason,
  result_chat_id, unread, lease_owner, lease_token, lease_expires_at, lease_renewed_at,
  profile_id, account_id, claimed_configuration_version)
SELECT ?1, ?2, ?3, ?4, ?5, 'scheduled', ?6,
  ?7, ?8, ?9, NULL, ?10, NULL,
  NULL, NULL, ?11, ?11, NULL, NULL, ?12,
  ?11, 0, NULL, NULL, ?13, ?14,
  ?15, ?16, ?17, 0, NULL, NULL,
  NULL, 1, NULL, NULL, NULL, NULL,
  w.profile_id, w.account_id, w.configuration_version
FROM wake_ups w WHERE w.wake_up_id = ?4
)sql",
                         *run_id, r.tenant_id, r.workspace_id, r.wake_up_id, session,
                         skipped ? "skipped_overlap" : "queued", d.instruction_path, d.instruction_digest,
                         d.tool_policy, skipped ? std::optional<std::string>("overlap_inflight") : std::nullopt,
                         r.now, skipped ? std::optional(r.now) : std::nullopt, d.where.destination,
                         d.where.target_chat_id, d.where.goal_id, d.binding_snapshot, d.next_run_at);
  if (!changed || *changed != 1) return refuse(kTransactionFailed);
  return std::move(*run_id);
}

}  // namespace

std::string_view outcome_word(TickOutcome outcome) noexcept {
  switch (outcome) {
    case TickOutcome::queued:
      return "queued";
    case TickOutcome::skipped_overlap:
      return "skipped_overlap";
    case TickOutcome::coalesced:
      return "coalesced";
  }
  return "queued";
}

StoreResult<TickResult> persist_schedule_tick_with_optional_next(const StoreContext& context,
                                                                 const TickRequest& r) {
  if (auto valid = validate(r); !valid) return std::unexpected(valid.error());
  auto session = begin(context, r.database_path);
  if (!session) return std::unexpected(session.error());
  auto& connection = (*session)->connection;
  auto& transaction = *(*session)->transaction;

  auto read = read_definition(connection, r);
  if (!read) return std::unexpected(read.error());
  const Definition& d = *read;
  if (d.state_version < 1 ||
      static_cast<std::uint64_t>(d.state_version) != r.expected_state_version) {
    return refuse(kStateConflict, kConflictCompanion);
  }
  // "active" is compared exactly here, as the claim compares it, so that a
  // run queued by a tick can also be claimed.
  if (d.status != "active" || d.archived != 0 || !d.next_run_at || *d.next_run_at > r.now) {
    return refuse(kNotDue, "not_due");
  }
  if (!time_based(d.schedule_kind) || !supported_destination(d.where.destination)) {
    return refuse(kContractUnsupported, kUnsupportedCompanion);
  }
  auto source = continuation_source(d.binding_snapshot, kUnsupportedCompanion);
  if (!source) return std::unexpected(source.error());
  if (*source &&
      !(present_identifier(d.profile_id) && present_identifier(d.account_id) &&
        valid_continuation_definition(**source, d.where, d.schedule_kind, d.stop_condition))) {
    return refuse(kMetadataInvalid);
  }
  const auto& dest = d.where.destination;
  if ((dest == "task_chat" || dest == "existing_chat") &&
      !(present_identifier(d.where.target_chat_id) &&
        *d.where.target_chat_id == d.where.session_id)) {
    return refuse(kMetadataInvalid);
  }
  if (dest == "new_chat_each_run" && d.where.target_chat_id) return refuse(kMetadataInvalid);

  if (d.tool_policy != "standard") {
    return needs_attention(connection, transaction, r, "invalid_scheduled_tool_policy", true);
  }
  if ((d.schedule_kind == "one_time") == r.next_run_at.has_value()) return refuse(kSchemaInvalid);

  auto superseded = db::run(
      connection,
      "UPDATE wake_up_runs SET status = 'cancelled', "
      "error_code = 'scheduled_definition_superseded', retry_after_at = NULL, "
      "finished_at = ?1, updated_at = ?1 "
      "WHERE tenant_id = ?2 AND workspace_id = ?3 AND wake_up_id = ?4 "
      "AND trigger_type = 'scheduled' AND status IN ('queued', 'retry') "
      "AND (claimed_configuration_version IS NULL "
      "OR claimed_configuration_version != ?5)",
      r.now, r.tenant_id, r.workspace_id, r.wake_up_id, d.configuration_version);
  if (!superseded) return refuse(kTransactionFailed);

  auto in_flight = find_in_flight(connection, r);
  if (!in_flight) return std::unexpected(in_flight.error());

  std::string run_id;
  TickOutcome outcome = TickOutcome::queued;
  if (d.schedule_kind != "one_time" && *in_flight) {
    const auto& run = **in_flight;
    const bool coalescable = dest != "standalone";
    const bool same_configuration = run.claimed_configuration_version &&
                                    *run.claimed_configuration_version == d.configuration_version;
    if (coalescable && consistent(run, d)) {
      outcome = TickOutcome::coalesced;
    } else if (!coalescable || !same_configuration) {
      outcome = TickOutcome::skipped_overlap;
    } else {
      return needs_attention(connection, transaction, r, "scheduled_coalesce_target_inconsistent",
                             false);
    }
  }

  if (outcome == TickOutcome::coalesced) {
    auto changed = db::run(connection,
                           "UPDATE wake_up_runs SET coalesced_count = coalesced_count + 1, "
                           "coalesced_through = ?1, updated_at = ?1 "
                           "WHERE wake_up_run_id = ?2 AND destination = ?3 "
                           "AND status IN ('queued', 'retry', 'running')",
                           r.now, (*in_flight)->run_id, dest);
    if (!changed || *changed != 1) return refuse(kTransactionFailed);
    run_id = (*in_flight)->run_id;
  } else {
    auto created = create_run(connection, context, r, d, outcome);
    if (!created) return std::unexpected(created.error());
    run_id = std::move(*created);
  }

  auto advanced = db::run(connection,
                          "UPDATE wake_ups SET next_run_at = ?1, state_version = state_version + 1, "
                          "updated_by = ?2, updated_at = ?3 "
                          "WHERE tenant_id = ?4 AND workspace_id = ?5 AND wake_up_id = ?6 "
                          "AND state_version = ?7",
                          r.next_run_at, kWriterTag, r.now, r.tenant_id, r.workspace_id, r.wake_up_id,
                          static_cast<std::int64_t>(r.expected_state_version));
  if (!advanced || *advanced != 1) return refuse(kStateConflict, kConflictCompanion);
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return RunRecorded{std::move(run_id), outcome, r.expected_state_version + 1};
}

}  // namespace kelto::wake_up_store::schedule_tick
