#pragma once

// Protection of an exposed entry is lifted for one reason only: the owner's
// in-app browser profile that the entry's destination belongs to was reset
// and the browser host verified the reset. The clean-up writes that proof as
// a clean-up record beside each affected exposure record, then applies every
// proof in one pass that is safe to repeat: forget the journal line, retire
// the keys that no live exposure still needs, destroy both records. Every
// restoration runs the same pass, so an interrupted clean-up is finished
// from the proofs already written.
//
// Reason codes: "credential_exposure_unverified", and the registry's, the
// catalog's, the recovery store's and the secret store's, unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/exposure/registry.hpp"

namespace kelto::credentials::exposure {

inline constexpr std::uint32_t kCleanupSchemaVersion = 1;

struct CleanupRecord {
  std::uint32_t schema_version = kCleanupSchemaVersion;
  std::uint64_t exposure_version = 0;  // the exposure record's version it retires
  std::string profile_hash;            // the profile digest of the exposure key
  std::string transaction_id;
  std::uint64_t host_generation = 0;
  std::string cleanup_ref;
  std::string context_ref;

  friend bool operator==(const CleanupRecord&, const CleanupRecord&) = default;

  // The record's own rules and that it belongs to the exposure key.
  [[nodiscard]] Status validate_identity(std::string_view exposure_key) const;
  // Also: the exposure is a google or website one of the owner's own in-app
  // browser profile, with no native receiver, at the entry's version.
  [[nodiscard]] Status validate(const CatalogEntry& entry) const;

  static constexpr auto keys = json::keys(json::required("schema_version", &CleanupRecord::schema_version),
                                          json::required("exposure_version", &CleanupRecord::exposure_version),
                                          json::required("profile_hash", &CleanupRecord::profile_hash),
                                          json::required("transaction_id", &CleanupRecord::transaction_id),
                                          json::required("host_generation", &CleanupRecord::host_generation),
                                          json::required("cleanup_ref", &CleanupRecord::cleanup_ref),
                                          json::required("context_ref", &CleanupRecord::context_ref));
  static constexpr auto positional = json::Positional::every_key;
};

// What the browser host verified about a profile reset.
struct VerifiedReset {
  std::string profile_id;  // the reset in-app browser profile
  std::string transaction_id;
  std::string cleanup_ref;
  std::string context_ref;
  std::uint64_t host_generation = 0;
};

namespace cleanup {

// The clean-up key beside an exposure key: ".../exposure-cleanups/R".
[[nodiscard]] Result<std::string> cleanup_path(std::string_view exposure_key);

// The valid clean-up record of the entry, or none.
[[nodiscard]] Result<std::optional<CleanupRecord>> read_cleanup(vault::VaultSession& session,
                                                                const CatalogEntry& entry);

// The clean-up key of an exposure already gone from the journal and the
// store, once its clean-up record is intact.
[[nodiscard]] Result<std::string> verify_orphan_cleanup(ExposureRecoveryStore& store, vault::VaultSession& session,
                                                        std::string_view exposure_key);

// Protects every live exposure again, applies every verified clean-up and
// gives the keys of the exposures that stay live.
[[nodiscard]] Result<KeySet> restore_catalog(ExposureRecoveryStore& store, vault::VaultSession& session,
                                             const ExposureCatalog& catalog);

// Writes the clean-up proofs of the reset profile's exposures, then applies
// them.
[[nodiscard]] Status retire_verified_browser_profile(ExposureRecoveryStore& store, vault::VaultSession& session,
                                                     const VerifiedReset& reset);

}  // namespace cleanup

}  // namespace kelto::credentials::exposure
