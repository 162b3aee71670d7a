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
};

struct InFlightRun {
  std::string run_id;
  std::optional<std::int64_t> claimed_configuration_version;
  Destination where;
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
  auto query = connection.prepare(
      "SELECT session_id, instruction_path, instruction_digest, next_run_at, state_version, "
      "status, archived, destination, target_chat_id, goal_id, binding_snapshot, schedule_kind, "
      "tool_policy, stop_condition, profile_id, account_id, configuration_version "
      "FROM wake_ups WHERE tenant_id = :tenant AND workspace_id = :workspace "
      "AND wake_up_id = :wake_up");
  if (!query) return refuse(kSchemaInvalid);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":wake_up", r.wake_up_id)
                   .step();
  if (!found) return refuse(kSchemaInvalid);
  if (!*found) return refuse(kScopeMismatch);
  auto session = query->text(0);
  auto instruction_path = query->text(1);
  auto instruction_digest = query->text(2);
  auto next_run = query->nullable_text(3);
  auto state = query->integer(4);
  auto status = query->text(5);
  auto archived = query->integer(6);
  auto destination = query->text(7);
  auto target = query->nullable_text(8);
  auto goal = query->nullable_text(9);
  auto snapshot = query->text(10);
  auto schedule_kind = query->text(11);
  auto tool_policy = query->text(12);
  auto stop = query->text(13);
  auto profile = query->nullable_text(14);
  auto account = query->nullable_text(15);
  auto configuration = query->integer(16);
  if (!session || !instruction_path || !instruction_digest || !next_run || !state || !status ||
      !archived || !destination || !target || !goal || !snapshot || !schedule_kind ||
      !tool_policy || !stop || !profile || !account || !configuration) {
    return refuse(kSchemaInvalid);
  }
  return Definition{Destination{*destination, *session, *target, *goal},
                    *instruction_path,
                    *instruction_digest,
                    *next_run,
                    *state,
                    *status,
                    *archived,
                    *snapshot,
                    *schedule_kind,
                    *tool_policy,
                    *stop,
                    *profile,
                    *account,
                    *configuration};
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
  const std::string sql =
      std::string("UPDATE wake_ups SET ") +
      (invalidate_tool_policy ? "tool_policy = 'invalid', " : "") +
      "status = 'needs_attention', next_run_at = NULL, last_error_reason_code = :reason, "
      "last_error_message = NULL, state_version = state_version + 1, updated_by = :tag, "
      "updated_at = :now "
      "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up "
      "AND status = 'active' AND archived = 0 AND state_version = :expected";
  auto update = connection.prepare(sql.c_str());
  if (!update) return std::unexpected(failed);
  auto changed = update->bind(":reason", reason)
                     .bind(":tag", kSchedulerTag)
                     .bind(":now", r.now)
                     .bind(":tenant", r.tenant_id)
                     .bind(":workspace", r.workspace_id)
                     .bind(":wake_up", r.wake_up_id)
                     .bind(":expected", static_cast<std::int64_t>(r.expected_state_version))
                     .run();
  if (!changed) return std::unexpected(failed);
  if (*changed != 1) return refuse(kStateConflict, kConflictCompanion);
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return NoRun{r.expected_state_version + 1};
}

StoreResult<std::optional<InFlightRun>> find_in_flight(db::Connection& connection,
                                                       const TickRequest& r) {
  auto query = connection.prepare(
      "SELECT wake_up_run_id, claimed_configuration_version, destination, session_id, "
      "target_chat_id, goal_id FROM wake_up_runs "
      "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up "
      "AND status IN ('queued', 'retry', 'running') ORDER BY queued_at LIMIT 1");
  if (!query) return refuse(kTransactionFailed);
  auto found = query->bind(":tenant", r.tenant_id)
                   .bind(":workspace", r.workspace_id)
                   .bind(":wake_up", r.wake_up_id)
                   .step();
  if (!found) return refuse(kTransactionFailed);
  if (!*found) return std::optional<InFlightRun>{};
  auto run_id = query->text(0);
  auto claimed = query->nullable_integer(1);
  auto destination = query->text(2);
  auto session = query->text(3);
  auto target = query->nullable_text(4);
  auto goal = query->nullable_text(5);
  if (!run_id || !claimed || !destination || !session || !target || !goal) {
    return refuse(kTransactionFailed);
  }
  return InFlightRun{*run_id, *claimed, Destination{*destination, *session, *target, *goal}};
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
  auto insert = connection.prepare(R"sql(
INSERT INTO wake_up_runs (
  wake_up_run_id, tenant_id, workspace_id, wake_up_id, session_id, trigger_type, status,
  instruction_path, instruction_digest, tool_policy, summary, error_code, trace_artifact_ref,
  execution_run_id, publication_id, created_at, queued_at, claimed_at, started_at, finished_at,
  updated_at, attempt_number, retry_after_at, dead_lettered_at, destination, target_chat_id,
  goal_id, binding_snapshot, occurrence_at, coalesced_count, coalesced_through, attention_reason,
  result_chat_id, unread, lease_owner, lease_token, lease_expires_at, lease_renewed_at,
  profile_id, account_id, claimed_configuration_version)
SELECT :run, :tenant, :workspace, :wake_up, :session, 'scheduled', :status,
  :instruction_path, :instruction_digest, :tool_policy, NULL, :error, NULL,
  NULL, NULL, :now, :now, NULL, NULL, :finished,
  :now, 0, NULL, NULL, :destination, :target,
  :goal, :binding, :occurrence, 0, NULL, NULL,
  NULL, 1, NULL, NULL, NULL, NULL,
  w.profile_id, w.account_id, w.configuration_version
FROM wake_ups w WHERE w.wake_up_id = :wake_up
)sql");
  if (!insert) return refuse(kTransactionFailed);
  auto changed =
      insert->bind(":run", *run_id)
          .bind(":tenant", r.tenant_id)
          .bind(":workspace", r.workspace_id)
          .bind(":wake_up", r.wake_up_id)
          .bind(":session", session)
          .bind(":status", skipped ? "skipped_overlap" : "queued")
          .bind(":instruction_path", d.instruction_path)
          .bind(":instruction_digest", d.instruction_digest)
          .bind(":tool_policy", d.tool_policy)
          .bind(":error", skipped ? std::optional<std::string>("overlap_inflight") : std::nullopt)
          .bind(":now", r.now)
          .bind(":finished", skipped ? std::optional(r.now) : std::nullopt)
          .bind(":destination", d.where.destination)
          .bind(":target", d.where.target_chat_id)
          .bind(":goal", d.where.goal_id)
          .bind(":binding", d.binding_snapshot)
          .bind(":occurrence", d.next_run_at)
          .run();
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

  {
    auto supersede = connection.prepare(
        "UPDATE wake_up_runs SET status = 'cancelled', "
        "error_code = 'scheduled_definition_superseded', retry_after_at = NULL, "
        "finished_at = :now, updated_at = :now "
        "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up "
        "AND trigger_type = 'scheduled' AND status IN ('queued', 'retry') "
        "AND (claimed_configuration_version IS NULL "
        "OR claimed_configuration_version != :configuration)");
    if (!supersede) return refuse(kTransactionFailed);
    auto changed = supersede->bind(":now", r.now)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":wake_up", r.wake_up_id)
                       .bind(":configuration", d.configuration_version)
                       .run();
    if (!changed) return refuse(kTransactionFailed);
  }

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
    auto coalesce = connection.prepare(
        "UPDATE wake_up_runs SET coalesced_count = coalesced_count + 1, "
        "coalesced_through = :now, updated_at = :now "
        "WHERE wake_up_run_id = :run AND destination = :destination "
        "AND status IN ('queued', 'retry', 'running')");
    if (!coalesce) return refuse(kTransactionFailed);
    auto changed = coalesce->bind(":now", r.now)
                       .bind(":run", (*in_flight)->run_id)
                       .bind(":destination", dest)
                       .run();
    if (!changed || *changed != 1) return refuse(kTransactionFailed);
    run_id = (*in_flight)->run_id;
  } else {
    auto created = create_run(connection, context, r, d, outcome);
    if (!created) return std::unexpected(created.error());
    run_id = std::move(*created);
  }

  {
    auto advance = connection.prepare(
        "UPDATE wake_ups SET next_run_at = :next, state_version = state_version + 1, "
        "updated_by = :tag, updated_at = :now "
        "WHERE tenant_id = :tenant AND workspace_id = :workspace AND wake_up_id = :wake_up "
        "AND state_version = :expected");
    if (!advance) return refuse(kStateConflict, kConflictCompanion);
    auto changed = advance->bind(":next", r.next_run_at)
                       .bind(":tag", kWriterTag)
                       .bind(":now", r.now)
                       .bind(":tenant", r.tenant_id)
                       .bind(":workspace", r.workspace_id)
                       .bind(":wake_up", r.wake_up_id)
                       .bind(":expected", static_cast<std::int64_t>(r.expected_state_version))
                       .run();
    if (!changed || *changed != 1) return refuse(kStateConflict, kConflictCompanion);
  }
  if (!transaction.commit()) return refuse(kTransactionFailed);
  return RunRecorded{std::move(run_id), outcome, r.expected_state_version + 1};
}

}  // namespace kelto::wake_up_store::schedule_tick
