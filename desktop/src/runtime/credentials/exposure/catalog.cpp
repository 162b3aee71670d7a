#include "runtime/credentials/exposure/catalog.hpp"

#include <set>
#include <utility>

#include "kelto_core/record.hpp"
#include "runtime/credentials/exposure/cleanup.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/credentials/exposure/registry.hpp"
#include "runtime/credentials/exposure/stored_read.hpp"
#include "runtime/credentials/types/identifiers.hpp"
#include "runtime/credentials/vault/typed_records.hpp"

namespace kelto::credentials::exposure {

namespace {

constexpr std::string_view kAccounts = "accounts";
constexpr std::string_view kReferenceInvalid = "credential_reference_invalid";
constexpr std::string_view kScopeMismatch = "credential_scope_mismatch";

std::unexpected<Reason> unverified() { return fail(kExposureUnverified); }

// The stored form as read; the record writes itself, since its scoped flag is
// left out when false.
struct StoredExposure {
  std::uint32_t schema_version = 0;
  Destination destination;
  std::optional<std::string> native_receiver;
  bool scoped_browser_entry = false;

  static constexpr auto keys =
      json::keys(json::required("schema_version", &StoredExposure::schema_version),
                 json::required("destination", &StoredExposure::destination),
                 json::nullable("native_receiver", &StoredExposure::native_receiver),
                 json::defaulted("scoped_browser_entry", &StoredExposure::scoped_browser_entry));
};

constexpr std::size_t kRequiredPositional = 3;

Status check_names(const std::vector<std::string>& names, std::size_t limit) {
  if (names.size() > limit) return unverified();
  for (const auto& name : names) {
    if (!lower_hex_id(name)) return unverified();
  }
  return ok();
}

// A folder name of a listing: trailing "/" removed, then 64 lower-case hex.
Result<std::string_view> folder_name(std::string_view name) {
  while (name.ends_with('/')) name.remove_suffix(1);
  if (!lower_hex_id(name)) return unverified();
  return name;
}

Result<std::vector<std::string>> list_folders(vault::VaultSession& session, std::string_view key) {
  auto names = KELTO_TRY(session.list(key));
  if (names.size() > kMaxCatalogFolderNames) return unverified();
  return names;
}

}  // namespace

Status ExposureRecord::read_json(json::Value& v, ExposureRecord& out) {
  if (v.is_array() && v.as_array().size() < kRequiredPositional) return fail("json_missing_key");
  StoredExposure stored;
  KELTO_TRY_STATUS(json::Codec<StoredExposure>::read(v, stored));
  out.schema_version = stored.schema_version;
  out.destination = std::move(stored.destination);
  out.native_receiver = std::move(stored.native_receiver);
  out.scoped_browser_entry = stored.scoped_browser_entry;
  return ok();
}

void ExposureRecord::write_json(std::string& out) const {
  out.append("{\"schema_version\":");
  json::append_unsigned(out, schema_version);
  out.append(",\"destination\":");
  destination.write_json(out);
  out.append(",\"native_receiver\":");
  json::Codec<std::optional<std::string>>::write(out, native_receiver);
  if (scoped_browser_entry) out.append(",\"scoped_browser_entry\":true");
  out.push_back('}');
}

bool valid_native_receiver(std::string_view receiver) noexcept { return valid_reference(receiver); }

Result<std::string> owner_folder(const CredentialOwner& owner) {
  std::string prefix = KELTO_TRY(owner.prefix());
  if (!prefix.ends_with(kAccounts)) return fail("credential_owner_invalid");
  prefix.resize(prefix.size() - kAccounts.size());
  return prefix;
}

std::string_view protection_key(const Destination& destination) noexcept { return destination.label(); }

std::optional<std::string_view> browser_profile(const Destination& destination) {
  if (const auto* google = destination.as<GoogleDestination>()) return google->browser_profile;
  if (const auto* website = destination.as<WebsiteDestination>()) return website->browser_profile;
  return std::nullopt;
}

Status protect_record(ExposureRegistry& registry, const ExposureRecord& record) {
  KELTO_TRY_STATUS(record.destination.validate());
  if (record.scoped_browser_entry) {
    const auto profile = browser_profile(record.destination);
    if (!profile || !profile->starts_with(kInAppProfilePrefix) || record.native_receiver) return unverified();
  }
  if (!registry.protect_browser_entry(protection_key(record.destination), record.scoped_browser_entry)) {
    return fail(kCaptureProtected);
  }
  if (!record.native_receiver) return ok();
  if (!valid_native_receiver(*record.native_receiver)) return unverified();
  if (!registry.protect_browser_entry(*record.native_receiver, false)) return fail(kCaptureProtected);
  return ok();
}

Result<std::optional<CatalogEntry>> read_exposure(vault::VaultSession& session, std::string_view key) {
  auto stored = KELTO_TRY(read_stored<ExposureRecord>(session, key));
  if (!stored) return std::optional<CatalogEntry>{};
  return std::optional<CatalogEntry>(CatalogEntry{std::string(key), std::move(stored->data), stored->version});
}

Status ensure_entry_exposure(ExposureRecoveryStore& store, vault::VaultSession& session,
                             const CredentialOwner& owner, std::string_view entry_ref,
                             const Destination& destination, const std::optional<std::string>& native_receiver,
                             bool scoped) {
  if (!lower_hex_id(entry_ref)) return fail(kReferenceInvalid);
  const std::string folder = KELTO_TRY(owner_folder(owner));
  const ExposureRecord candidate{kExposureSchemaVersion, destination, native_receiver, scoped};
  KELTO_TRY_STATUS(protect_record(store.registry(), candidate));

  const std::string exposures = folder + "exposures";
  const auto names = KELTO_TRY(session.list(exposures));
  KELTO_TRY_STATUS(check_names(names, kMaxOwnerExposures));
  for (const auto& name : names) {
    const std::string key = exposures + "/" + name;
    if (!KELTO_TRY(store.contains(key))) continue;
    auto entry = KELTO_TRY(read_exposure(session, key));
    if (!entry || entry->record.schema_version != kExposureSchemaVersion) return unverified();
    KELTO_TRY_STATUS(entry->record.destination.validate());
    if (KELTO_TRY(cleanup::read_cleanup(session, *entry))) continue;
    if (entry->record == candidate) return store.remember(key);
  }
  return persist_entry_exposure(store, session, owner, entry_ref, destination, native_receiver, scoped);
}

Status persist_entry_exposure(ExposureRecoveryStore& store, vault::VaultSession& session,
                              const CredentialOwner& owner, std::string_view entry_ref,
                              const Destination& destination, const std::optional<std::string>& native_receiver,
                              bool scoped) {
  if (!lower_hex_id(entry_ref)) return fail(kReferenceInvalid);
  KELTO_TRY_STATUS(destination.validate());
  const std::string key = KELTO_TRY(owner_folder(owner)) + "exposures/" + std::string(entry_ref);
  KELTO_TRY_STATUS(store.can_track(key));
  const ExposureRecord record{kExposureSchemaVersion, destination, native_receiver, scoped};
  KELTO_TRY_STATUS(protect_record(store.registry(), record));
  const auto written = session.write(key, 0, record);
  const auto back = KELTO_TRY(read_exposure(session, key));
  if (!back) return unverified();
  if (back->record == record) return store.remember(key);
  if (!written) return std::unexpected(written.error());
  return unverified();
}

Status ensure_browser_capture_exposure(ExposureRecoveryStore& store, vault::VaultSession& session,
                                       const CredentialOwner& owner, std::string_view entry_ref,
                                       const Destination& destination) {
  const auto profile = browser_profile(destination);
  if (!profile || !profile->starts_with(kInAppProfilePrefix) ||
      profile->substr(kInAppProfilePrefix.size()) != owner.profile_id) {
    return fail(kScopeMismatch);
  }
  return ensure_entry_exposure(store, session, owner, entry_ref, destination, std::nullopt, true);
}

Result<ExposureCatalog> exposure_catalog(vault::VaultSession& session) {
  ExposureCatalog catalog;
  KeySet catalogued;
  KeySet cleaned;
  std::size_t exposure_names = 0;
  std::size_t cleanup_names = 0;
  const auto profiles = KELTO_TRY(list_folders(session, "profiles/"));
  for (const auto& profile_name : profiles) {
    const std::string profile = "profiles/" + std::string(KELTO_TRY(folder_name(profile_name)));
    const auto owners = KELTO_TRY(list_folders(session, profile + "/owners/"));
    for (const auto& owner_name : owners) {
      const std::string owner = profile + "/owners/" + std::string(KELTO_TRY(folder_name(owner_name)));
      const std::string exposures = owner + "/exposures";
      const auto exposure_list = KELTO_TRY(session.list(exposures));
      for (const auto& name : exposure_list) {
        if (!lower_hex_id(name) || ++exposure_names > kMaxCatalogExposures) return unverified();
        std::string key = exposures + "/" + name;
        if (!catalogued.insert(key).second) return unverified();
        auto entry = KELTO_TRY(read_exposure(session, key));
        if (!entry || entry->record.schema_version != kExposureSchemaVersion || entry->version == 0) {
          return unverified();
        }
        KELTO_TRY_STATUS(entry->record.destination.validate());
        if (entry->record.native_receiver && !valid_native_receiver(*entry->record.native_receiver)) {
          return unverified();
        }
        catalog.entries.push_back(std::move(*entry));
      }
      const auto cleanup_list = KELTO_TRY(session.list(owner + "/exposure-cleanups"));
      for (const auto& name : cleanup_list) {
        if (!lower_hex_id(name) || ++cleanup_names > kMaxCatalogExposures) return unverified();
        std::string key = exposures + "/" + name;
        if (!cleaned.insert(key).second) return unverified();
        if (!catalogued.contains(key)) catalog.orphans.push_back(std::move(key));
      }
    }
  }
  return catalog;
}

}  // namespace kelto::credentials::exposure
