#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/vault/answer_types.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {

namespace {

constexpr std::string_view kRecordInvalid = "credential_record_invalid";

// Key records live in the token's own storage, outside the credentials
// mount: they end with the session that wrote them.
std::string key_record_path(std::string_view key_path) {
  return std::string("/v1/cubbyhole/command-network/").append(key_path);
}

}  // namespace

Status validate_command_network_path(std::string_view key_path) {
  const auto slash = key_path.find('/');
  if (slash == std::string_view::npos) return fail(kRecordInvalid);
  if (!lower_hex_id(key_path.substr(0, slash)) || !lower_hex_id(key_path.substr(slash + 1))) {
    return fail(kRecordInvalid);
  }
  return ok();
}

std::string KeyRecord::serialize() const {
  // Sized like every request body that carries a secret, so the key is never
  // left behind in a buffer that had to grow.
  std::string out;
  out.reserve(kWriteBodyReserve);
  json::Codec<KeyRecord>::write(out, *this);
  return out;
}

Result<std::optional<KeyRecord>> VaultSession::read_command_network_key(std::string_view key_path) {
  KELTO_TRY_STATUS(validate_command_network_path(key_path));
  KELTO_TRY_STATUS(renew_if_due());
  auto read = vault_.request<Data<KeyRecord>>(token_.reveal(), "GET", key_record_path(key_path));
  if (!read) return std::unexpected(std::move(read).error());
  if (!*read) return std::optional<KeyRecord>{};
  return std::optional<KeyRecord>(std::move((*read)->data));
}

Status VaultSession::write_command_network_key(std::string_view key_path, const KeyRecord& record) {
  KELTO_TRY_STATUS(validate_command_network_path(key_path));
  KELTO_TRY_STATUS(renew_if_due());
  std::string body = record.serialize();
  auto written = vault_.request_inner(token_.reveal(), "POST", key_record_path(key_path), body, NotFound::error);
  secure_wipe(body);
  if (!written) return std::unexpected(std::move(written).error());
  return ok();
}

Status VaultSession::delete_command_network_key(std::string_view key_path) {
  KELTO_TRY_STATUS(validate_command_network_path(key_path));
  KELTO_TRY_STATUS(renew_if_due());
  const std::string path = key_record_path(key_path);
  auto deleted = vault_.request_inner(token_.reveal(), "DELETE", path, {}, NotFound::error);
  if (!deleted) return std::unexpected(std::move(deleted).error());
  KELTO_TRY_STATUS(renew_if_due());
  auto still_there = vault_.request<Data<AnyValue>>(token_.reveal(), "GET", path);
  if (!still_there) return std::unexpected(std::move(still_there).error());
  if (*still_there) return fail("credential_deletion_pending");
  return ok();
}

}  // namespace kelto::credentials::vault
