#pragma once

// The content-free journal that carries capture protection across a
// restart: one record per exposure record that may have been filled, named
// by the digest of its key and saying only that an exposure is possible. A
// store whose journal names anything keeps every capture refused from its
// opening until `restore` has read the catalog back from the secret store,
// protected every live exposure and found nothing named missing. An
// unreadable or foreign journal keeps captures refused (fail closed); nothing
// here repairs it.
//
// Lock order: the store's lock, then the registry's transition lock.
//
// Reason codes: "credential_exposure_storage_unavailable",
// "credential_exposure_unverified", "credential_capture_protected", and the
// catalog's, the clean-up's and the secret store's, unchanged.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_platform/content_free_journal.hpp"
#include "runtime/credentials/exposure/registry.hpp"

namespace kelto::credentials::vault {
class VaultSession;
}

namespace kelto::credentials::exposure {

inline constexpr std::string_view kExposureStorageUnavailable = "credential_exposure_storage_unavailable";
inline constexpr std::string_view kExposureJournalFolder = "credentials/exposure-recovery";
// The one content a journal record may have.
inline constexpr std::string_view kExposurePossible = R"({"schema_version":1,"status":"exposure_possible"})";
inline constexpr std::size_t kMaxTrackedExposures = 4096;

// SHA-256 of the key's bytes as 64 lower-case hex digits, for a key of the
// shape "profiles/P/owners/O/exposures/R" (P, O, R: 64 characters 0-9, a-f);
// else "credential_exposure_unverified".
[[nodiscard]] Result<std::string> exposure_digest(std::string_view key);

// Whether the key has that shape.
[[nodiscard]] bool exposure_key_shape(std::string_view key) noexcept;

// Whether a journal name is a digest followed by ".0.json".
[[nodiscard]] bool exposure_journal_name(std::string_view name) noexcept;

class ExposureRecoveryStore {
 public:
  // Begins the root's restoration in the registry before the journal is
  // read, and finishes it at once when the journal names nothing. A failure
  // after the beginning leaves the restoration unfinished for good.
  [[nodiscard]] static Result<std::shared_ptr<ExposureRecoveryStore>> open(
      const std::filesystem::path& root, std::shared_ptr<ExposureRegistry> registry = ExposureRegistry::global());

  ExposureRecoveryStore(const ExposureRecoveryStore&) = delete;
  ExposureRecoveryStore& operator=(const ExposureRecoveryStore&) = delete;

  [[nodiscard]] Result<bool> contains(std::string_view key);
  // Room for the key in the journal (it is there already, or below the
  // limit).
  [[nodiscard]] Status can_track(std::string_view key);
  // Publishes the key's journal record (again, when it is there already).
  [[nodiscard]] Status remember(std::string_view key);
  // Only after the clean-up has verified the exposure's clean-up record, and
  // before the exposure record is destroyed.
  [[nodiscard]] Status forget_verified(std::string_view key);
  // Every tracked digest is among the keys' digests.
  [[nodiscard]] Status verify_catalog(const KeySet& keys);
  // Rebuilds the protection from the secret store and finishes the root's
  // restoration; safe to repeat at every session admission.
  [[nodiscard]] Status restore(vault::VaultSession& session);

  [[nodiscard]] ExposureRegistry& registry() const noexcept { return *registry_; }
  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] std::size_t tracked_count();

  // For tests that stop a publication between two of its steps.
  void set_publish_hook(platform::ContentFreeJournal::StepHook hook) { journal_.set_step_hook(std::move(hook)); }

 private:
  using Digests = KeySet;
  ExposureRecoveryStore(platform::ContentFreeJournal journal, std::filesystem::path root,
                        std::shared_ptr<ExposureRegistry> registry, Digests tracked)
      : journal_(std::move(journal)), root_(std::move(root)), registry_(std::move(registry)),
        tracked_(std::move(tracked)) {}

  platform::ContentFreeJournal journal_;
  std::filesystem::path root_;
  std::shared_ptr<ExposureRegistry> registry_;
  Guarded<Digests> tracked_;
};

}  // namespace kelto::credentials::exposure
