#include "runtime/lifetime/durable_publication_store.hpp"

#include <chrono>
#include <limits>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "runtime/lifetime/runtime_database.hpp"

namespace kelto::durable_publication_store {
namespace {

namespace db = runtime_database;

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
  KELTO_TRY_STATUS(validate(request));
  auto connection = KELTO_TRY(open_database(context, request.database_path));
  auto transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) return fail(kDatabaseUnavailable);
  KELTO_TRY_STATUS(ensure_table(connection));

  const std::int64_t now = context.clock ? context.clock() : unix_seconds();
  {
    auto sweep =
        connection.prepare("DELETE FROM desktop_publication_claims WHERE lease_expires_at <= :now");
    if (!sweep || !sweep->bind(":now", now).run()) return fail(kTransactionFailed);
  }
  {
    auto existing =
        connection.prepare("SELECT 1 FROM desktop_publication_claims WHERE run_id = :run_id");
    if (!existing) return fail(kSchemaInvalid);
    auto found = existing->bind(":run_id", request.run_id).step();
    if (!found) return fail(kSchemaInvalid);
    // Whoever holds it, the same claimant included.
    if (*found) return fail("durable_control_publication_already_claimed");
  }
  {
    auto insert = connection.prepare(
        "INSERT INTO desktop_publication_claims (run_id, expected_state_version, "
        "assistant_message_id, content_digest, lease_expires_at) "
        "VALUES (:run_id, :version, :message, :digest, :expires)");
    if (!insert) return fail(kTransactionFailed);
    auto inserted = insert->bind(":run_id", request.run_id)
                        .bind(":version", static_cast<std::int64_t>(request.expected_state_version))
                        .bind(":message", request.assistant_message_id)
                        .bind(":digest", request.content_digest)
                        .bind(":expires", lease_end(now))
                        .run();
    if (!inserted || *inserted != 1) return fail(kTransactionFailed);
  }
  if (!transaction->commit()) return fail(kTransactionFailed);
  return PublicationOutcome::claimed;
}

Result<PublicationOutcome> release_publication(const StoreContext& context,
                                               const PublicationRelease& request) {
  KELTO_TRY_STATUS(validate(request));
  auto connection = KELTO_TRY(open_database(context, request.database_path));
  auto transaction = db::ImmediateTransaction::begin(connection);
  if (!transaction) return fail(kDatabaseUnavailable);
  KELTO_TRY_STATUS(ensure_table(connection));
  {
    auto claim = connection.prepare(
        "SELECT expected_state_version, assistant_message_id, content_digest "
        "FROM desktop_publication_claims WHERE run_id = :run_id");
    if (!claim) return fail(kSchemaInvalid);
    auto found = claim->bind(":run_id", request.run_id).step();
    if (!found) return fail(kSchemaInvalid);
    if (!*found) return fail("durable_control_publication_lease_not_found");
    auto version = claim->integer(0);
    auto message = claim->text(1);
    auto digest = claim->text(2);
    if (!version || !message || !digest) return fail(kSchemaInvalid);
    // Byte for byte: a digest sent in another letter case is another claim.
    if (*version != static_cast<std::int64_t>(request.expected_state_version) ||
        *message != request.assistant_message_id || *digest != request.content_digest) {
      return fail("durable_control_publication_lease_mismatch");
    }
  }
  {
    auto remove =
        connection.prepare("DELETE FROM desktop_publication_claims WHERE run_id = :run_id");
    if (!remove || !remove->bind(":run_id", request.run_id).run()) return fail(kTransactionFailed);
  }
  if (!transaction->commit()) return fail(kTransactionFailed);
  return request.committed ? PublicationOutcome::committed : PublicationOutcome::rolled_back;
}

}  // namespace kelto::durable_publication_store
