#include "runtime/lifetime/durable_publication_store.hpp"

#include <chrono>
#include <limits>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "runtime/lifetime/runtime_database.hpp"

namespace kelto::durable_publication_store {
namespace {

namespace db = runtime_database;
namespace sql = runtime_database::sql;

constexpr std::int64_t kLeaseSeconds = 30;

constexpr std::string_view kDatabaseInvalid = "durable_control_publication_database_invalid";
constexpr std::string_view kDatabaseUnavailable =
    "durable_control_publication_database_unavailable";
constexpr std::string_view kSchemaInvalid = "durable_control_publication_schema_invalid";
constexpr std::string_view kTransactionFailed = "durable_control_publication_transaction_failed";

// 64 hexadecimal digits in either letter case.
bool valid_digest(std::string_view digest) {
  return digest.size() == 64 && from_hex(digest).has_value();
}

Status validate(const PublicationRequest& request) {
  if (!db::valid_path_text(request.database_path)) return fail(kDatabaseInvalid);
  if (!text::printable_identifier(request.run_id)) return fail("durable_control_run_id_invalid");
  if (!text::printable_identifier(request.assistant_message_id)) {
    return fail("durable_control_publication_identifier_invalid");
  }
  if (!valid_digest(request.content_digest))
    return fail("durable_control_publication_digest_invalid");
  // The column is a signed 64-bit integer.
  if (request.expected_state_version >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail("durable_control_publication_state_version_invalid");
  }
  return ok();
}

Result<db::Connection> open_database(const StoreContext& context, std::string_view path) {
  if (!db::valid_path_text(path)) return fail(kDatabaseInvalid);
  auto resolved = db::confine(context.data_root, path);
  if (!resolved) {
    return fail(resolved.error() == db::PathRefusal::missing ? kDatabaseUnavailable
                                                             : kDatabaseInvalid);
  }
  auto connection = db::Connection::open(*resolved, db::OpenOptions{});
  if (!connection) return fail(kDatabaseUnavailable);
  return std::move(*connection);
}

Status ensure_table(db::Connection& connection) {
  if (!connection.execute("CREATE TABLE IF NOT EXISTS desktop_publication_claims ("
                          "run_id TEXT PRIMARY KEY, "
                          "expected_state_version INTEGER NOT NULL, "
                          "assistant_message_id TEXT NOT NULL, "
                          "content_digest TEXT NOT NULL, "
                          "lease_expires_at INTEGER NOT NULL)")) {
    return fail(kSchemaInvalid);
  }
  return ok();
}

// The values a claim was taken with, as a release compares them.
struct Claim {
  std::int64_t expected_state_version = 0;
  std::string assistant_message_id;
  std::string content_digest;
  static constexpr auto columns =
      sql::columns(sql::col("expected_state_version", &Claim::expected_state_version),
                   sql::col("assistant_message_id", &Claim::assistant_message_id),
                   sql::col("content_digest", &Claim::content_digest));
};

// A valid request's database, in an immediate transaction, with the claims
// table in place.
Result<std::unique_ptr<db::Session>> begin(const StoreContext& context, const PublicationRequest& request) {
  KELTO_TRY_STATUS(validate(request));
  auto session = db::Session::begin(KELTO_TRY(open_database(context, request.database_path)));
  if (!session) return fail(kDatabaseUnavailable);
  KELTO_TRY_STATUS(ensure_table((*session)->connection));
  return std::move(*session);
}

std::int64_t lease_end(std::int64_t now) noexcept {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  return now > kMax - kLeaseSeconds ? kMax : now + kLeaseSeconds;
}

}  // namespace

std::string_view outcome_word(PublicationOutcome outcome) noexcept {
  switch (outcome) {
    case PublicationOutcome::claimed:
      return "claimed";
    case PublicationOutcome::committed:
      return "committed";
    case PublicationOutcome::rolled_back:
      return "rolled_back";
  }
  return "claimed";
}

std::int64_t unix_seconds() noexcept {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

Result<PublicationOutcome> claim_publication(const StoreContext& context,
                                             const PublicationRequest& request) {
  const auto session = KELTO_TRY(begin(context, request));
  auto& connection = session->connection;
  const std::int64_t now = context.clock ? context.clock() : unix_seconds();
  if (!db::run(connection, "DELETE FROM desktop_publication_claims WHERE lease_expires_at <= ?1", now)) {
    return fail(kTransactionFailed);
  }
  auto existing = db::select_value<std::int64_t>(
      connection, "SELECT 1 FROM desktop_publication_claims WHERE run_id = ?1", request.run_id);
  if (!existing) return fail(kSchemaInvalid);
  // Whoever holds it, the same claimant included.
  if (*existing) return fail("durable_control_publication_already_claimed");
  auto inserted = db::run(connection,
                          "INSERT INTO desktop_publication_claims (run_id, expected_state_version, "
                          "assistant_message_id, content_digest, lease_expires_at) "
                          "VALUES (?1, ?2, ?3, ?4, ?5)",
                          request.run_id, static_cast<std::int64_t>(request.expected_state_version),
                          request.assistant_message_id, request.content_digest, lease_end(now));
  if (!inserted || *inserted != 1) return fail(kTransactionFailed);
  if (!session->transaction->commit()) return fail(kTransactionFailed);
  return PublicationOutcome::claimed;
}

Result<PublicationOutcome> release_publication(const StoreContext& context,
                                               const PublicationRelease& request) {
  const auto session = KELTO_TRY(begin(context, request));
  auto& connection = session->connection;
  auto claim = db::select_one<Claim>(connection, "FROM desktop_publication_claims WHERE run_id = ?1",
                                     request.run_id);
  if (!claim) return fail(kSchemaInvalid);
  if (!*claim) return fail("durable_control_publication_lease_not_found");
  // Byte for byte: a digest sent in another letter case is another claim.
  if ((*claim)->expected_state_version != static_cast<std::int64_t>(request.expected_state_version) ||
      (*claim)->assistant_message_id != request.assistant_message_id ||
      (*claim)->content_digest != request.content_digest) {
    return fail("durable_control_publication_lease_mismatch");
  }
  if (!db::run(connection, "DELETE FROM desktop_publication_claims WHERE run_id = ?1", request.run_id)) {
    return fail(kTransactionFailed);
  }
  if (!session->transaction->commit()) return fail(kTransactionFailed);
  return request.committed ? PublicationOutcome::committed : PublicationOutcome::rolled_back;
}

}  // namespace kelto::durable_publication_store
