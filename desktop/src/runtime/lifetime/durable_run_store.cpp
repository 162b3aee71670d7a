#include "runtime/lifetime/durable_run_store.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>
#include <vector>

#include "kelto_durable_control_contract/run_status.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "kelto_durable_control_contract/transitions.hpp"
#include "runtime/lifetime/runtime_database.hpp"

namespace kelto::durable_run_store::cancellation {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;
namespace contract = durable_control_contract;

constexpr std::size_t kMaxReceipts = 64;
constexpr std::size_t kMaxEvents = 512;

constexpr std::string_view kInputInvalid = "durable_run_cancellation_input_invalid";
constexpr std::string_view kDatabaseUnavailable = "durable_run_cancellation_database_unavailable";
constexpr std::string_view kSchemaInvalid = "durable_run_cancellation_schema_invalid";
constexpr std::string_view kStateConflict = "durable_run_cancellation_state_conflict";

bool alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool word_of(std::string_view text, std::size_t max, std::string_view extra) noexcept {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), [&](char c) {
    return alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

Status validate(const CancellationRequest& r) {
  const bool valid = db::valid_path_text(r.database_path) && text::printable_identifier(r.run_id) &&
                     (r.target_status == "cancelled" || r.target_status == "cancel_requested") &&
                     word_of(r.event_kind, 64, "_-") && word_of(r.reason_code, 128, "-.:_") &&
                     text::printable_identifier(r.now, 128) &&
                     event_matches_target(r.event_kind, r.target_status);
  return valid ? ok() : fail(kInputInvalid);
}

const json::Value* string_member(const json::Value& object, std::string_view key) {
  const auto* value = object.find(key);
  return value != nullptr && value->is_string() ? value : nullptr;
}

std::optional<std::string> identifier_member(const json::Value& object, std::string_view key) {
  const auto* value = string_member(object, key);
  if (value == nullptr || !text::printable_identifier(value->as_string())) return std::nullopt;
  return value->as_string();
}

// The pending request: the direct field when it holds a valid identifier,
// else the "request_id" of the snapshot object.
std::optional<std::string> pending_request(const json::Value& payload, std::string_view field,
                                           std::string_view snapshot) {
  if (auto direct = identifier_member(payload, field)) return direct;
  const auto* object = payload.find(snapshot);
  if (object == nullptr || !object->is_object()) return std::nullopt;
  return identifier_member(*object, "request_id");
}

void set_member(json::Value& object, std::string_view key, json::Value value) {
  if (auto* existing = object.find(key)) {
    *existing = std::move(value);
  } else {
    object.push(std::string(key), std::move(value));
  }
}

struct PendingRequest {
  std::string_view kind;  // "approval", "user_input", "plan_review"
  std::string_view invalidated_field;
  std::string request_id;
};

// While more than 64 receipts are held, the oldest goes: the smallest
// "state_version" (missing or not an unsigned integer counts as 0), then the
// smaller "invalidated_at" (missing counts as empty), then the smaller key.
void trim_receipts(json::Object& receipts) {
  auto order = [](const json::Member& m) {
    std::uint64_t version = 0;
    std::string_view at;
    if (m.value.is_object()) {
      if (const auto* v = m.value.find("state_version")) version = v->to_u64().value_or(0);
      if (const auto* t = m.value.find("invalidated_at"); t != nullptr && t->is_string()) {
        at = t->as_string();
      }
    }
    return std::tuple(version, at, std::string_view(m.key));
  };
  while (receipts.size() > kMaxReceipts) {
    auto oldest = std::min_element(
        receipts.begin(), receipts.end(),
        [&](const json::Member& a, const json::Member& b) { return order(a) < order(b); });
    receipts.erase(oldest);
  }
}

std::optional<std::string> exact_stop_digest(std::string_view reason_code) {
  constexpr std::string_view kPrefix = "exact_stop:";
  if (reason_code.size() != kPrefix.size() + 64 || !reason_code.starts_with(kPrefix)) {
    return std::nullopt;
  }
  auto digits = reason_code.substr(kPrefix.size());
  if (!from_hex(digits)) return std::nullopt;
  std::string lower(digits);
  for (char& c : lower) c = text::ascii_lower(c);
  return lower;
}

Result<db::Connection> open_database(const std::filesystem::path& data_root,
                                     std::string_view path) {
  if (!db::valid_path_text(path)) return fail("durable_run_cancellation_database_invalid");
  auto resolved = db::confine(data_root, path);
  if (!resolved) {
    // A path the runtime may not name is a bad request; a missing file inside
    // the root is the same as any file that cannot be opened.
    return fail(resolved.error() == db::PathRefusal::missing ? kDatabaseUnavailable
                                                             : kInputInvalid);
  }
  auto connection = db::Connection::open(*resolved, db::OpenOptions{});
  if (!connection) return fail(kDatabaseUnavailable);
  return std::move(*connection);
}

struct RunRow {
  std::string status;
  std::int64_t state_version = 0;
  std::int64_t next_event_seq = 0;
  std::string payload_json;
  static constexpr auto columns =
      sql::columns(sql::col("status", &RunRow::status), sql::col("state_version", &RunRow::state_version),
                   sql::col("next_event_seq", &RunRow::next_event_seq),
                   sql::col("payload_json", &RunRow::payload_json));
};

Result<RunRow> read_row(db::Connection& connection, std::string_view run_id) {
  auto row = db::select_one<RunRow>(connection, "FROM run_records WHERE run_id = ?1", run_id);
  if (!row) return fail(kSchemaInvalid);
  if (!*row) return fail("durable_run_cancellation_scope_mismatch");
  return std::move(**row);
}

Result<json::Value> parse_payload(std::string_view text) {
  // The runtime reads its payload as a map in which a repeated key's last
  // value wins; read it the same way so both sides see the same fields.
  auto payload =
      json::parse(text, json::ParseOptions{.duplicates = json::Duplicates::last_wins_sorted});
  if (!payload || !payload->is_object()) return fail(kSchemaInvalid);
  return std::move(*payload);
}

// Whether the payload names the run, the status and the state version.
bool payload_names(const json::Value& payload, std::string_view run_id, std::string_view status,
                   std::int64_t state_version) {
  const auto* id = string_member(payload, "run_id");
  const auto* payload_status = string_member(payload, "status");
  const auto* version = payload.find("state_version");
  return id != nullptr && id->as_string() == run_id && payload_status != nullptr &&
         payload_status->as_string() == status && version != nullptr &&
         version->to_u64() == static_cast<std::uint64_t>(state_version);
}

bool payload_agrees(const json::Value& payload, std::string_view run_id, const RunRow& row) {
  const auto* sequence = payload.find("next_event_seq");
  return payload_names(payload, run_id, row.status, row.state_version) && sequence != nullptr &&
         sequence->to_u64() == static_cast<std::uint64_t>(row.next_event_seq);
}

// Rewrites the payload for the move to the target status. Fails only where
// the payload's shape breaks the store's rules.
Status rewrite_payload(json::Value& payload, const CancellationRequest& request,
                       std::uint64_t old_sequence, std::uint64_t new_version,
                       std::uint64_t new_sequence) {
  std::vector<PendingRequest> pending;
  if (auto id =
          pending_request(payload, "pending_approval_request_id", "pending_approval_snapshot")) {
    pending.push_back({"approval", "invalidated_approval_request_id", std::move(*id)});
  }
  if (auto id = pending_request(payload, "pending_user_input_request_id",
                                "pending_user_input_snapshot")) {
    pending.push_back({"user_input", "invalidated_user_input_request_id", std::move(*id)});
  }
  if (const auto* review = payload.find("pending_plan_review");
      review != nullptr && review->is_object()) {
    if (auto id = identifier_member(*review, "request_id")) {
      pending.push_back({"plan_review", "invalidated_plan_review_request_id", std::move(*id)});
    }
  }

  // Receipts of the invalidated requests.
  if (payload.find("control_request_invalidation_receipts") == nullptr) {
    payload.push("control_request_invalidation_receipts", json::Value(json::Object{}));
  }
  auto& receipts_value = *payload.find("control_request_invalidation_receipts");
  if (!receipts_value.is_object()) return fail(kSchemaInvalid);
  for (const auto& p : pending) {
    json::Value receipt(json::Object{});
    receipt.push("request_id", json::Value(p.request_id));
    receipt.push("request_kind", json::Value(p.kind));
    receipt.push("reason", json::Value("run_stopped"));
    receipt.push("state_version", json::Value(new_version));
    receipt.push("invalidated_at", json::Value(request.now));
    set_member(receipts_value, p.request_id, std::move(receipt));
  }
  trim_receipts(receipts_value.as_object());

  if (auto digest = exact_stop_digest(request.reason_code)) {
    set_member(payload, "exact_cancel_request_digest", json::Value(std::move(*digest)));
  }

  set_member(payload, "status", json::Value(request.target_status));
  set_member(payload, "state_version", json::Value(new_version));
  set_member(payload, "next_event_seq", json::Value(new_sequence));
  set_member(payload, "finalization_phase", json::Value("none"));
  set_member(payload, "continuation_kind", json::Value("none"));
  for (std::string_view field :
       {"pending_approval_request_id", "pending_approval_snapshot", "pending_user_input_request_id",
        "pending_user_input_snapshot", "pending_plan_review"}) {
    set_member(payload, field, json::Value(nullptr));
  }
  if (request.target_status == "cancelled") {
    set_member(payload, "continuation_state", json::Value("not_continuable"));
    for (std::string_view field :
         {"reason_code", "diagnosis", "execution_owner", "consistency_phase", "coverage_phase"}) {
      set_member(payload, field, json::Value(nullptr));
    }
    if (request.event_kind == "run_cancelled_by_user") {
      set_member(payload, "last_consistency_reason_code", json::Value(request.reason_code));
    }
  }

  // The event, appended to the run's log.
  json::Value event_payload(json::Object{});
  event_payload.push("reason", json::Value(request.reason_code));
  for (const auto& p : pending)
    event_payload.push(std::string(p.invalidated_field), json::Value(p.request_id));
  if (!pending.empty()) {
    json::Array invalidated;
    for (const auto& p : pending) {
      json::Value entry(json::Object{});
      entry.push("kind", json::Value(p.kind));
      entry.push("request_id", json::Value(p.request_id));
      entry.push("reason", json::Value("run_stopped"));
      invalidated.push_back(std::move(entry));
    }
    event_payload.push("invalidated_requests", json::Value(std::move(invalidated)));
  }
  json::Value event(json::Object{});
  event.push("seq", json::Value(old_sequence));
  event.push("kind", json::Value(request.event_kind));
  event.push("payload", std::move(event_payload));

  if (payload.find("events") == nullptr) payload.push("events", json::Value(json::Array{}));
  auto& events_value = *payload.find("events");
  if (!events_value.is_array()) return fail(kSchemaInvalid);
  auto& events = events_value.as_array();
  events.push_back(std::move(event));
  if (events.size() > kMaxEvents) {
    events.erase(events.begin(),
                 events.begin() + static_cast<std::ptrdiff_t>(events.size() - kMaxEvents));
  }
  std::uint64_t floor = new_sequence;
  if (events.front().is_object()) {
    if (const auto* seq = events.front().find("seq")) floor = seq->to_u64().value_or(new_sequence);
  }
  set_member(payload, "event_replay_floor_seq", json::Value(floor));
  return ok();
}

void signal_scope(const StoreContext& context, const std::optional<CancellationScope>& scope) {
  if (scope && context.signal) context.signal(*scope);
}

}  // namespace

std::string_view outcome_word(CancellationOutcome outcome) noexcept {
  switch (outcome) {
    case CancellationOutcome::cancelled:
      return "cancelled";
    case CancellationOutcome::already_terminal:
      return "already_terminal";
    case CancellationOutcome::already_committed:
      return "already_committed";
  }
  return "cancelled";
}

std::string_view outcome_reason_code(CancellationOutcome outcome) noexcept {
  switch (outcome) {
    case CancellationOutcome::already_terminal:
      return "durable_run_cancellation_already_terminal";
    case CancellationOutcome::already_committed:
      return "durable_run_cancellation_already_committed";
    case CancellationOutcome::cancelled:
      break;
  }
  return "durable_run_cancellation_committed";
}

bool is_terminal(std::string_view status) noexcept {
  auto parsed = contract::status_from_wire(status);
  return parsed && contract::is_terminal(*parsed);
}

bool transition_allowed(std::string_view current, std::string_view target) noexcept {
  auto from = contract::status_from_wire(current);
  if (!from) return false;
  if (target == "cancelled") return *from == contract::DurableRunStatus::cancel_requested;
  if (target != "cancel_requested") return false;
  const auto targets = contract::transitions::allowed_targets(*from);
  return std::find(targets.begin(), targets.end(), contract::DurableRunStatus::cancel_requested) !=
         targets.end();
}

bool event_matches_target(std::string_view event_kind, std::string_view target) noexcept {
  if (target == "cancelled") {
    return event_kind == "run_cancelled" || event_kind == "run_cancelled_by_user";
  }
  if (target == "cancel_requested") return event_kind == "run_cancel_requested";
  return false;
}

std::optional<CancellationScope> cancellation_scope(const json::Value& payload,
                                                    std::string_view run_id,
                                                    std::string_view status,
                                                    std::int64_t state_version) {
  if (!payload.is_object() || state_version < 0 ||
      !payload_names(payload, run_id, status, state_version)) {
    return std::nullopt;
  }
  auto profile = identifier_member(payload, "profile_id");
  auto account = identifier_member(payload, "account_id");
  auto tenant = identifier_member(payload, "tenant_id");
  auto workspace = identifier_member(payload, "workspace_id");
  if (!profile || !account || !tenant || !workspace) return std::nullopt;
  return CancellationScope{std::move(*profile), std::move(*account), std::move(*tenant),
                           std::move(*workspace), std::string(run_id)};
}

Result<CancellationResult> persist_cancellation_observed(const StoreContext& context,
                                                         const CancellationRequest& request) {
  KELTO_TRY_STATUS(validate(request));
  auto connection = KELTO_TRY(open_database(context.data_root, request.database_path));
  auto transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) return fail(kDatabaseUnavailable);

  const auto row = KELTO_TRY(read_row(connection, request.run_id));
  if (row.state_version < 0 || row.next_event_seq < 1 ||
      static_cast<std::uint64_t>(row.state_version) != request.expected_state_version) {
    return fail(kStateConflict);
  }

  std::optional<CancellationOutcome> already;
  if (is_terminal(row.status)) {
    already = CancellationOutcome::already_terminal;
  } else if (row.status == request.target_status) {
    already = CancellationOutcome::already_committed;
  }
  if (already) {
    if (row.state_version == 0) return fail(kSchemaInvalid);
    transaction->rollback();
    std::optional<CancellationScope> scope;
    if (auto payload = parse_payload(row.payload_json)) {
      scope = cancellation_scope(*payload, request.run_id, row.status, row.state_version);
    }
    signal_scope(context, scope);
    return CancellationResult{*already, static_cast<std::uint64_t>(row.state_version)};
  }

  if (!transition_allowed(row.status, request.target_status)) {
    return fail("durable_run_cancellation_not_claimable");
  }
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (row.state_version == kMax || row.next_event_seq == kMax) return fail(kStateConflict);
  const auto new_version = static_cast<std::uint64_t>(row.state_version) + 1;
  const auto new_sequence = static_cast<std::uint64_t>(row.next_event_seq) + 1;

  auto payload = KELTO_TRY(parse_payload(row.payload_json));
  const auto scope = cancellation_scope(payload, request.run_id, row.status, row.state_version);
  if (!payload_agrees(payload, request.run_id, row)) return fail(kSchemaInvalid);
  KELTO_TRY_STATUS(rewrite_payload(payload, request, static_cast<std::uint64_t>(row.next_event_seq),
                                   new_version, new_sequence));
  auto text = json::write_sorted(
      payload, json::SortedWriteOptions{.escape_from = 0x110000, .refuse_duplicates = false});
  if (!text) return fail(kSchemaInvalid);

  auto changed = db::run(connection,
                         "UPDATE run_records SET status = ?1, state_version = ?2, "
                         "next_event_seq = ?3, payload_json = ?4, updated_at = ?5 "
                         "WHERE run_id = ?6 AND status = ?7 AND state_version = ?8",
                         request.target_status, static_cast<std::int64_t>(new_version),
                         static_cast<std::int64_t>(new_sequence), *text, request.now, request.run_id,
                         row.status, row.state_version);
  if (!changed) return fail(kSchemaInvalid);
  if (*changed != 1) return fail(kStateConflict);
  if (!transaction->commit()) return fail("durable_run_cancellation_transaction_failed");
  signal_scope(context, scope);
  return CancellationResult{CancellationOutcome::cancelled, new_version};
}

}  // namespace kelto::durable_run_store::cancellation
