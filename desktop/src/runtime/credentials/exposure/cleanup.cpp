#include "runtime/credentials/exposure/cleanup.hpp"

#include <utility>
#include <vector>

#include "kelto_core/sha256.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/credentials/exposure/registry.hpp"
#include "runtime/credentials/exposure/stored_read.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/vault/typed_records.hpp"

namespace kelto::credentials::exposure {

namespace {

// "profiles/" P "/owners/" O "/": what an exposure key and its clean-up key
// share.
constexpr std::size_t kOwnerFolderLength = 9 + kIdLength + 8 + kIdLength + 1;
constexpr std::size_t kProfileDigestOffset = 9;
constexpr std::string_view kCleanupFolder = "exposure-cleanups/";

std::unexpected<Reason> unverified() { return fail(kExposureUnverified); }

std::string_view profile_digest(std::string_view exposure_key) {
  return exposure_key.substr(kProfileDigestOffset, kIdLength);
}

// A destroy that failed counts when the record is gone after all.
Status destroy_verified(vault::VaultSession& session, std::string_view key) {
  if (session.destroy(key)) return ok();
  if (KELTO_TRY(session.metadata_exists(key))) return unverified();
  return ok();
}

}  // namespace

Status CleanupRecord::validate_identity(std::string_view exposure_key) const {
  if (!exposure_key_shape(exposure_key)) return unverified();
  if (schema_version != kCleanupSchemaVersion || exposure_version == 0 || host_generation == 0) return unverified();
  if (!lower_hex_id(transaction_id) || !lower_hex_id(cleanup_ref) || !lower_hex_id(context_ref) ||
      cleanup_ref == context_ref) {
    return unverified();
  }
  if (profile_hash != profile_digest(exposure_key)) return unverified();
  return ok();
}

Status CleanupRecord::validate(const CatalogEntry& entry) const {
  KELTO_TRY_STATUS(validate_identity(entry.path));
  if (entry.record.native_receiver) return unverified();
  const auto profile = browser_profile(entry.record.destination);
  if (!profile || !profile->starts_with(kInAppProfilePrefix)) return unverified();
  const std::string_view profile_id = profile->substr(kInAppProfilePrefix.size());
  if (!valid_reference(profile_id)) return unverified();
  const auto digest = sha256_hex(profile_id);
  if (!digest || *digest != profile_digest(entry.path)) return unverified();
  if (exposure_version != entry.version) return unverified();
  return ok();
}

namespace cleanup {

Result<std::string> cleanup_path(std::string_view exposure_key) {
  if (!exposure_key_shape(exposure_key)) return unverified();
  std::string key(exposure_key.substr(0, kOwnerFolderLength));
  key.append(kCleanupFolder);
  key.append(exposure_key.substr(exposure_key.size() - kIdLength));
  return key;
}

Result<std::optional<CleanupRecord>> read_cleanup(vault::VaultSession& session, const CatalogEntry& entry) {
  const auto key = KELTO_TRY(cleanup_path(entry.path));
  auto stored = KELTO_TRY(read_stored<CleanupRecord>(session, key));
  if (!stored) return std::optional<CleanupRecord>{};
  // Written once with a create-only write: any later version was changed.
  if (stored->version != 1) return unverified();
  KELTO_TRY_STATUS(stored->data.validate(entry));
  return std::optional<CleanupRecord>(std::move(stored->data));
}

Result<std::string> verify_orphan_cleanup(ExposureRecoveryStore& store, vault::VaultSession& session,
                                          std::string_view exposure_key) {
  auto key = KELTO_TRY(cleanup_path(exposure_key));
  if (KELTO_TRY(store.contains(exposure_key))) return unverified();
  if (KELTO_TRY(session.metadata_exists(exposure_key))) return unverified();
  const auto stored = KELTO_TRY(read_stored<CleanupRecord>(session, key));
  if (!stored || stored->version != 1) return unverified();
  KELTO_TRY_STATUS(stored->data.validate_identity(exposure_key));
  return key;
}

Result<KeySet> restore_catalog(ExposureRecoveryStore& store, vault::VaultSession& session,
                               const ExposureCatalog& catalog) {
  KeySet catalogued;
  for (const auto& entry : catalog.entries) catalogued.insert(entry.path);
  KELTO_TRY_STATUS(store.verify_catalog(catalogued));

  std::vector<std::string> orphan_cleanups;
  for (const auto& orphan : catalog.orphans) orphan_cleanups.push_back(KELTO_TRY(verify_orphan_cleanup(store, session, orphan)));

  KeySet live;
  KeySet kept;
  KeySet retired_keys;
  std::vector<const CatalogEntry*> retired;
  for (const auto& entry : catalog.entries) {
    if (KELTO_TRY(read_cleanup(session, entry))) {
      retired_keys.emplace(protection_key(entry.record.destination));
      retired.push_back(&entry);
      continue;
    }
    KELTO_TRY_STATUS(protect_record(store.registry(), entry.record));
    kept.emplace(protection_key(entry.record.destination));
    if (entry.record.native_receiver) kept.insert(*entry.record.native_receiver);
    live.insert(entry.path);
  }

  for (const auto* entry : retired) KELTO_TRY_STATUS(store.forget_verified(entry->path));
  // A key shared with a live exposure stays protected.
  KELTO_TRY_STATUS(store.registry().retire_verified(retired_keys, kept));
  for (const auto* entry : retired) {
    KELTO_TRY_STATUS(destroy_verified(session, entry->path));
    KELTO_TRY_STATUS(destroy_verified(session, KELTO_TRY(cleanup_path(entry->path))));
  }
  for (const auto& key : orphan_cleanups) KELTO_TRY_STATUS(destroy_verified(session, key));
  return live;
}

Status retire_verified_browser_profile(ExposureRecoveryStore& store, vault::VaultSession& session,
                                       const VerifiedReset& reset) {
  const auto catalog = KELTO_TRY(exposure_catalog(session));
  KeySet catalogued;
  for (const auto& entry : catalog.entries) catalogued.insert(entry.path);
  KELTO_TRY_STATUS(store.verify_catalog(catalogued));

  const std::string reset_profile = std::string(kInAppProfilePrefix) + reset.profile_id;
  const auto profile_hash = sha256_hex(reset.profile_id);
  if (!profile_hash) return unverified();
  for (const auto& entry : catalog.entries) {
    const auto profile = browser_profile(entry.record.destination);
    if (!profile || *profile != reset_profile) continue;
    const CleanupRecord record{.exposure_version = entry.version,
                               .profile_hash = *profile_hash,
                               .transaction_id = reset.transaction_id,
                               .host_generation = reset.host_generation,
                               .cleanup_ref = reset.cleanup_ref,
                               .context_ref = reset.context_ref};
    KELTO_TRY_STATUS(record.validate(entry));
    // A proof already there counts, whatever reset it came from.
    if (KELTO_TRY(read_cleanup(session, entry))) continue;
    const auto written = session.write(KELTO_TRY(cleanup_path(entry.path)), 0, record);
    const auto back = KELTO_TRY(read_cleanup(session, entry));
    if (!back) return unverified();
    if (*back != record) {
      if (!written) return std::unexpected(written.error());
      return unverified();
    }
  }
  KELTO_TRY_STATUS(restore_catalog(store, session, catalog));
  return ok();
}

}  // namespace cleanup

}  // namespace kelto::credentials::exposure
