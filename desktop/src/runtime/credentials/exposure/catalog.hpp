#pragma once

// The durable side of capture protection: before a saved secret is filled
// anywhere, an exposure record says so in the secret store, under the
// owner's folder, and its keys are protected in the registry. The journal of
// the recovery store names every record that may have been filled, so the
// protection can be rebuilt after a restart before anything is captured.
//
// Reason codes: "credential_reference_invalid", "credential_scope_mismatch",
// "credential_exposure_unverified", "credential_capture_protected", the
// recovery store's, and the owner's, the destination's and the secret
// store's, unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::vault {
class VaultSession;
}

namespace kelto::credentials::exposure {

class ExposureRegistry;
class ExposureRecoveryStore;

inline constexpr std::string_view kExposureUnverified = "credential_exposure_unverified";
inline constexpr std::uint32_t kExposureSchemaVersion = 1;
// An owner's exposures folder is searched only up to this many names.
inline constexpr std::size_t kMaxOwnerExposures = 4096;
// The catalog's limits: names per profile or owner listing, and exposure
// (and, separately, clean-up) names over the whole store.
inline constexpr std::size_t kMaxCatalogFolderNames = 1024;
inline constexpr std::size_t kMaxCatalogExposures = 16384;

struct ExposureRecord {
  std::uint32_t schema_version = kExposureSchemaVersion;
  Destination destination;
  // Another native application that also receives the entry.
  std::optional<std::string> native_receiver;
  // Scoped to the owner's in-app browser profile; written only when true.
  bool scoped_browser_entry = false;

  friend bool operator==(const ExposureRecord&, const ExposureRecord&) = default;

  // An object, or an array of the values in order with at least the first
  // three; no other key.
  static Status read_json(json::Value& v, ExposureRecord& out);
  void write_json(std::string& out) const;
};

struct CatalogEntry {
  std::string path;  // the full exposure key
  ExposureRecord record;
  std::uint64_t version = 0;
};

struct ExposureCatalog {
  std::vector<CatalogEntry> entries;
  // Exposure keys with a clean-up record but no exposure record.
  std::vector<std::string> orphans;
};

// A native receiver's rule: 1 to 512 bytes, not padded, presentation-safe.
[[nodiscard]] bool valid_native_receiver(std::string_view receiver) noexcept;

// The owner's prefix without its final "accounts": ends in "/".
[[nodiscard]] Result<std::string> owner_folder(const CredentialOwner& owner);

// The registry key of a destination: the Google sign-in origin, the
// website's origin or the native application's identity.
[[nodiscard]] std::string_view protection_key(const Destination& destination) noexcept;

// The in-app browser profile of a google or website destination; none for
// the destinations that have no profile to fill into.
[[nodiscard]] std::optional<std::string_view> browser_profile(const Destination& destination);

// Protects the record's destination key (and then its native receiver) in
// the registry; what is protected stays protected when a later step fails.
[[nodiscard]] Status protect_record(ExposureRegistry& registry, const ExposureRecord& record);

// Makes sure a verified, journalled and protected exposure record exists for
// the entry, reusing an equal live one. Protection comes before any
// secret-store traffic.
[[nodiscard]] Status ensure_entry_exposure(ExposureRecoveryStore& store, vault::VaultSession& session,
                                           const CredentialOwner& owner, std::string_view entry_ref,
                                           const Destination& destination,
                                           const std::optional<std::string>& native_receiver, bool scoped);

// Creates the record under the entry reference (create-only) and verifies it
// by reading it back; an equal record left by an interrupted attempt counts.
[[nodiscard]] Status persist_entry_exposure(ExposureRecoveryStore& store, vault::VaultSession& session,
                                            const CredentialOwner& owner, std::string_view entry_ref,
                                            const Destination& destination,
                                            const std::optional<std::string>& native_receiver, bool scoped);

// The in-app browser's form: the destination must be a google or website
// destination of the owner's own in-app browser profile.
[[nodiscard]] Status ensure_browser_capture_exposure(ExposureRecoveryStore& store, vault::VaultSession& session,
                                                     const CredentialOwner& owner, std::string_view entry_ref,
                                                     const Destination& destination);

// Every exposure and clean-up record of every profile and owner; any failure
// discards everything read.
[[nodiscard]] Result<ExposureCatalog> exposure_catalog(vault::VaultSession& session);

// A stored exposure record with its version, none when absent; a record that
// does not read gives "credential_exposure_unverified".
[[nodiscard]] Result<std::optional<CatalogEntry>> read_exposure(vault::VaultSession& session, std::string_view key);

}  // namespace kelto::credentials::exposure
