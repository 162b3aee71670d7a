#include <limits>

#include "runtime/credentials/vault/answer_types.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {

namespace {

constexpr std::string_view kDeletionPending = "credential_deletion_pending";
constexpr std::uint64_t kDestroyBatch = 512;

}  // namespace

Result<bool> VaultSession::metadata_exists(std::string_view key) {
  KELTO_TRY_STATUS(validate_record_key(key));
  KELTO_TRY_STATUS(renew_if_due());
  return vault_.request_inner(token_.reveal(), "GET", mount_path("metadata", key), {}, NotFound::absent);
}

Result<std::vector<std::string>> VaultSession::list(std::string_view key) {
  KELTO_TRY_STATUS(validate_record_key(key, /*folder=*/true));
  KELTO_TRY_STATUS(renew_if_due());
  auto listed = vault_.request<Data<Keys>>(token_.reveal(), "LIST", mount_path("metadata", key));
  if (!listed) return std::unexpected(std::move(listed).error());
  if (!*listed) return std::vector<std::string>{};
  return std::move((*listed)->data.names);
}

Status VaultSession::destroy_versions(std::string_view key, std::uint64_t current) {
  if (current <= 1) return ok();
  KELTO_TRY_STATUS(validate_record_key(key));
  KELTO_TRY_STATUS(renew_if_due());
  const std::string path = mount_path("destroy", key);
  std::uint64_t start = 1;
  for (;;) {
    const std::uint64_t end = start > std::numeric_limits<std::uint64_t>::max() - kDestroyBatch
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : start + kDestroyBatch;
    const std::uint64_t stop = std::min(current, end);
    std::string body;
    body.reserve(128);
    body.append("{\"versions\":[");
    for (std::uint64_t version = start; version < stop; ++version) {
      if (version != start) body.push_back(',');
      json::append_unsigned(body, version);
    }
    body.append("]}");
    auto accepted = vault_.request_inner(token_.reveal(), "POST", path, body, NotFound::absent);
    if (!accepted) return std::unexpected(std::move(accepted).error());
    start = stop;
    if (end >= current) break;
  }
  auto destroyed = versions_destroyed_through(key, current, current - 1);
  if (!destroyed) return std::unexpected(std::move(destroyed).error());
  if (!*destroyed) return fail(kDeletionPending);
  return ok();
}

Result<bool> VaultSession::versions_destroyed_through(std::string_view key, std::uint64_t expected_current,
                                                      std::uint64_t last) {
  KELTO_TRY_STATUS(validate_record_key(key));
  KELTO_TRY_STATUS(renew_if_due());
  auto metadata = vault_.request<Data<Metadata>>(token_.reveal(), "GET", mount_path("metadata", key));
  if (!metadata) return std::unexpected(std::move(metadata).error());
  if (!*metadata) return fail(kDeletionPending);
  const Metadata& found = (*metadata)->data;
  if (found.current_version != expected_current) return fail("credential_version_conflict");
  bool all_destroyed = true;
  for (const auto& [name, retained] : found.versions) {
    const auto version = read_decimal(name);
    if (!version || *version == 0 || *version > expected_current) {
      return fail("credential_vault_response_invalid");
    }
    if (*version <= last && !retained.destroyed) all_destroyed = false;
  }
  return all_destroyed;
}

Status VaultSession::destroy(std::string_view key) {
  KELTO_TRY_STATUS(validate_record_key(key));
  KELTO_TRY_STATUS(renew_if_due());
  const std::string path = mount_path("metadata", key);
  auto deleted = vault_.request_inner(token_.reveal(), "DELETE", path, {}, NotFound::absent);
  after_write();
  if (!deleted) return std::unexpected(std::move(deleted).error());
  auto still_there = vault_.request_inner(token_.reveal(), "GET", path, {}, NotFound::absent);
  if (!still_there) return std::unexpected(std::move(still_there).error());
  if (*still_there) return fail(kDeletionPending);
  return ok();
}

}  // namespace kelto::credentials::vault
