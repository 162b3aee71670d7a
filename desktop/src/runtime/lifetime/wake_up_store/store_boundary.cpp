#include "runtime/lifetime/wake_up_store/store_boundary.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "kelto_core/text.hpp"

namespace kelto::wake_up_store::store_boundary {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;

bool one_of(std::string_view text, std::initializer_list<std::string_view> words) noexcept {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The runtime reads these JSON texts as maps in which a repeated key's last
// value wins; so do we, so both sides judge the same members.
std::optional<json::Value> parse_map(std::string_view text) {
  auto value =
      json::parse(text, json::ParseOptions{.duplicates = json::Duplicates::last_wins_sorted});
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool identifier_string(const json::Value* value) {
  return value != nullptr && value->is_string() && valid_identifier(value->as_string());
}

bool null_or_identifier(const json::Value* value) {
  return value != nullptr && (value->is_null() || identifier_string(value));
}

struct Scope {
  std::string tenant_id;
  std::string workspace_id;
  static constexpr auto columns = sql::columns(sql::col("tenant_id", &Scope::tenant_id),
                                               sql::col("workspace_id", &Scope::workspace_id));
};

StoreResult<json::Value> checked_source(const json::Value& source) {
  if (!source.is_object()) return refuse(kMetadataInvalid);
  const auto* schema = source.find("schema_version");
  if (schema == nullptr || !schema->to_u64()) return refuse(kMetadataInvalid);
  if (*schema->to_u64() != 1) return refuse(kContractUnsupported);
  if (source.as_object().size() != 10) return refuse(kMetadataInvalid);
  for (std::string_view key : {"source_run_id", "source_chat_id", "registration_call_id"}) {
    if (!identifier_string(source.find(key))) return refuse(kMetadataInvalid);
  }
  const auto* epoch = source.find("source_execution_epoch");
  if (epoch == nullptr || !epoch->to_u64()) return refuse(kMetadataInvalid);
  const auto* mode = source.find("interaction_mode");
  if (mode == nullptr || !mode->is_string() ||
      !one_of(mode->as_string(), {"plan", "goal", "standard"})) {
    return refuse(kMetadataInvalid);
  }
  for (std::string_view key : {"goal_id", "plan_artifact_digest", "approved_plan_source_run_id",
                               "approved_plan_source_artifact_digest"}) {
    if (!null_or_identifier(source.find(key))) return refuse(kMetadataInvalid);
  }
  if (mode->as_string() == "goal" && source.find("goal_id")->is_null()) {
    return refuse(kMetadataInvalid);
  }
  if (source.find("approved_plan_source_run_id")->is_null() !=
      source.find("approved_plan_source_artifact_digest")->is_null()) {
    return refuse(kMetadataInvalid);
  }
  return source;
}

}  // namespace

bool valid_identifier(std::string_view value) noexcept { return text::printable_identifier(value); }

bool present_identifier(const std::optional<std::string>& text) noexcept {
  return text && valid_identifier(*text);
}

bool valid_timestamp(std::string_view value) noexcept { return text::printable_identifier(value, 64); }

bool valid_metadata_text(std::string_view value) noexcept { return text::printable_identifier(value, 255); }

StoreResult<db::Connection> open_database(const StoreContext& context, std::string_view path) {
  if (!db::valid_path_text(path)) return refuse(kDatabaseUnavailable);
  auto resolved = db::confine(context.data_root, path);
  if (!resolved) return refuse(kDatabaseUnavailable);
  auto connection = db::Connection::open(*resolved, db::OpenOptions{.durable_journal = true});
  if (!connection) return refuse(kDatabaseUnavailable);
  return std::move(*connection);
}

StoreResult<std::unique_ptr<db::Session>> begin(const StoreContext& context, std::string_view path) {
  auto connection = open_database(context, path);
  if (!connection) return std::unexpected(connection.error());
  auto session = db::Session::begin(std::move(*connection));
  if (!session) return refuse(kDatabaseUnavailable);
  return std::move(*session);
}

bool supported_destination(std::string_view destination) noexcept {
  return one_of(destination,
                {"thread", "task_chat", "standalone", "existing_chat", "new_chat_each_run"});
}

bool valid_status(std::string_view status) noexcept {
  return one_of(status, {"retry", "failed", "succeeded", "cancelled", "dead_letter",
                         "needs_attention", "skipped_overlap", "skipped_condition"});
}

bool valid_wake_up_status(std::string_view status) noexcept {
  return one_of(status, {"active", "paused", "needs_attention", "completed"});
}

bool valid_run_destination_shape(std::string_view destination, std::string_view run_id,
                                 std::string_view session_id,
                                 const std::optional<std::string>& target_chat_id) {
  if (!valid_identifier(session_id)) return false;
  if (destination == "thread" || destination == "standalone") return true;
  if (destination == "task_chat" || destination == "existing_chat") {
    return present_identifier(target_chat_id) && *target_chat_id == session_id;
  }
  if (destination == "new_chat_each_run") {
    if (!target_chat_id) {
      return session_id.size() == run_id.size() + 10 && session_id.starts_with("scheduled-") &&
             session_id.substr(10) == run_id;
    }
    return valid_identifier(*target_chat_id) && *target_chat_id == session_id;
  }
  return false;
}

StoreResult<std::optional<json::Value>> continuation_source(
    std::string_view binding_snapshot, std::string_view unsupported_companion) {
  auto snapshot = parse_map(binding_snapshot);
  if (!snapshot || !snapshot->is_object()) return refuse(kMetadataInvalid);
  const auto* origin = snapshot->find("creation_origin");
  const auto* source = snapshot->find("source_continuation");
  if (origin != nullptr && origin->is_string() && origin->as_string() == "scheduled_continuation") {
    if (source == nullptr) return refuse(kMetadataInvalid);
    auto checked = checked_source(*source);
    if (!checked) {
      if (checked.error().reason_code == kContractUnsupported) {
        return refuse(kContractUnsupported, unsupported_companion);
      }
      return std::unexpected(checked.error());
    }
    return std::optional<json::Value>(std::move(*checked));
  }
  if (source != nullptr) return refuse(kContractUnsupported, unsupported_companion);
  return std::optional<json::Value>{};
}

bool valid_continuation_binding(const json::Value& source, const Destination& where) {
  if (where.destination != "existing_chat") return false;
  const auto* chat = source.find("source_chat_id");
  if (chat == nullptr || !chat->is_string() || chat->as_string() != where.session_id) return false;
  if (!where.target_chat_id || *where.target_chat_id != where.session_id) return false;
  const auto* goal = source.find("goal_id");
  if (goal != nullptr && goal->is_string()) {
    return where.goal_id && *where.goal_id == goal->as_string();
  }
  return !where.goal_id;
}

bool valid_continuation_definition(const json::Value& source, const Destination& where,
                                   std::string_view schedule_kind,
                                   std::string_view stop_condition) {
  auto stop = parse_map(stop_condition);
  if (!stop || !valid_continuation_binding(source, where) || schedule_kind != "one_time") {
    return false;
  }
  if (!stop->is_object() || stop->as_object().size() != 1) return false;
  const auto* kind = stop->find("kind");
  return kind != nullptr && kind->is_string() && kind->as_string() == "after_first_run";
}

std::string_view run_scope_reason(db::Connection& connection, std::string_view tenant_id,
                                  std::string_view workspace_id, std::string_view run_id) {
  auto scope = db::select_one<Scope>(connection, "FROM wake_up_runs WHERE wake_up_run_id = ?1", run_id);
  if (!scope) return kSchemaInvalid;
  if (!*scope) return kScopeMismatch;
  return ((*scope)->tenant_id == tenant_id && (*scope)->workspace_id == workspace_id) ? kRunNotClaimable
                                                                                      : kScopeMismatch;
}

StoreResult<std::string> new_run_id(const EntropySource& entropy) {
  std::array<std::uint8_t, 12> bytes{};
  if (!entropy || !entropy(bytes)) return refuse(kRunIdUnavailable);
  return "wur-" + to_hex(bytes);
}

StoreResult<std::optional<json::Value>> check_run_metadata(std::string_view run_id,
                                                           const Destination& where,
                                                           std::string_view binding_snapshot,
                                                           std::string_view trigger_type,
                                                           std::string_view unsupported_companion) {
  if (!supported_destination(where.destination)) {
    return refuse(kContractUnsupported, unsupported_companion);
  }
  if (!valid_run_destination_shape(where.destination, run_id, where.session_id,
                                   where.target_chat_id)) {
    return refuse(kMetadataInvalid);
  }
  auto source = continuation_source(binding_snapshot, unsupported_companion);
  if (!source) return std::unexpected(source.error());
  if (*source && (trigger_type != "scheduled" || !valid_continuation_binding(**source, where))) {
    return refuse(kMetadataInvalid);
  }
  return source;
}

}  // namespace kelto::wake_up_store::store_boundary
