#include "runtime/credentials/exposure/recovery_store.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "kelto_core/sha256.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/exposure/cleanup.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::exposure {

namespace {

constexpr std::string_view kRecordSuffix = ".0.json";

std::unexpected<Reason> unavailable() { return fail(kExposureStorageUnavailable); }

bool safe_root(const std::filesystem::path& root) {
  if (!root.is_absolute()) return false;
  return std::none_of(root.begin(), root.end(), [](const auto& part) { return part == ".."; });
}

std::string record_name(std::string_view digest) { return std::string(digest) + std::string(kRecordSuffix); }

Result<KeySet> digests_of(const KeySet& keys) {
  KeySet digests;
  for (const auto& key : keys) digests.insert(KELTO_TRY(exposure_digest(key)));
  return digests;
}

}  // namespace

bool exposure_key_shape(std::string_view key) noexcept {
  static constexpr std::array<std::string_view, 3> kLiterals{"profiles", "owners", "exposures"};
  std::string_view rest = key;
  for (std::size_t part = 0; part < 6; ++part) {
    const auto slash = rest.find('/');
    const bool last = part == 5;
    if (last != (slash == std::string_view::npos)) return false;
    const std::string_view piece = last ? rest : rest.substr(0, slash);
    if (part % 2 == 0 ? piece != kLiterals[part / 2] : !lower_hex_id(piece)) return false;
    if (!last) rest.remove_prefix(slash + 1);
  }
  return true;
}

Result<std::string> exposure_digest(std::string_view key) {
  if (!exposure_key_shape(key)) return fail(kExposureUnverified);
  auto digest = sha256_hex(key);
  if (!digest) return fail(kExposureStorageUnavailable);
  return std::move(*digest);
}

bool exposure_journal_name(std::string_view name) noexcept {
  return name.size() == kIdLength + kRecordSuffix.size() && name.ends_with(kRecordSuffix) &&
         lower_hex_id(name.substr(0, kIdLength));
}

Result<std::shared_ptr<ExposureRecoveryStore>> ExposureRecoveryStore::open(const std::filesystem::path& root,
                                                                           std::shared_ptr<ExposureRegistry> registry) {
  if (!registry) return unavailable();
  if (!safe_root(root)) return unavailable();
  KELTO_TRY_STATUS(registry->begin_restoration(root));
  // The parent is opened first only so that it exists privately.
  if (!platform::ContentFreeJournal::open(root / "credentials")) return unavailable();
  auto journal = platform::ContentFreeJournal::open(root / kExposureJournalFolder);
  if (!journal) return unavailable();
  auto names = journal->names();
  if (!names) return unavailable();
  Digests tracked;
  for (const auto& name : *names) {
    if (!exposure_journal_name(name)) return unavailable();
    auto bytes = journal->read(name);
    if (!bytes || !*bytes || **bytes != kExposurePossible) return unavailable();
    tracked.insert(name.substr(0, kIdLength));
  }
  const bool nothing_to_restore = tracked.empty();
  std::shared_ptr<ExposureRecoveryStore> store(
      new ExposureRecoveryStore(std::move(*journal), root, registry, std::move(tracked)));
  if (nothing_to_restore) KELTO_TRY_STATUS(registry->finish_restoration(root));
  return store;
}

Result<bool> ExposureRecoveryStore::contains(std::string_view key) {
  const auto digest = KELTO_TRY(exposure_digest(key));
  auto tracked = tracked_.lock(kExposureStorageUnavailable);
  if (!tracked) return std::unexpected(std::move(tracked).error());
  return (*tracked)->contains(digest);
}

Status ExposureRecoveryStore::can_track(std::string_view key) {
  const auto digest = KELTO_TRY(exposure_digest(key));
  auto tracked = tracked_.lock(kExposureStorageUnavailable);
  if (!tracked) return std::unexpected(std::move(tracked).error());
  if ((*tracked)->size() < kMaxTrackedExposures || (*tracked)->contains(digest)) return ok();
  return unavailable();
}

Status ExposureRecoveryStore::remember(std::string_view key) {
  auto digest = KELTO_TRY(exposure_digest(key));
  // A failed insertion leaves the lock poisoned: what the journal names is
  // then unknown, and the store refuses from here on.
  try {
    auto tracked = tracked_.lock(kExposureStorageUnavailable);
    if (!tracked) return std::unexpected(std::move(tracked).error());
    if ((*tracked)->size() >= kMaxTrackedExposures && !(*tracked)->contains(digest)) return unavailable();
    if (!journal_.publish(record_name(digest), kExposurePossible)) return unavailable();
    (*tracked)->insert(std::move(digest));
    return ok();
  } catch (const std::bad_alloc&) {
    return unavailable();
  }
}

Status ExposureRecoveryStore::forget_verified(std::string_view key) {
  const auto digest = KELTO_TRY(exposure_digest(key));
  auto tracked = tracked_.lock(kExposureStorageUnavailable);
  if (!tracked) return std::unexpected(std::move(tracked).error());
  if (!journal_.remove(record_name(digest))) return unavailable();
  (*tracked)->erase(digest);
  return ok();
}

Status ExposureRecoveryStore::verify_catalog(const KeySet& keys) {
  const auto digests = KELTO_TRY(digests_of(keys));
  auto tracked = tracked_.lock(kExposureStorageUnavailable);
  if (!tracked) return std::unexpected(std::move(tracked).error());
  if (!std::includes(digests.begin(), digests.end(), (*tracked)->begin(), (*tracked)->end())) {
    return fail(kExposureUnverified);
  }
  return ok();
}

Status ExposureRecoveryStore::restore(vault::VaultSession& session) {
  const auto catalog = KELTO_TRY(exposure_catalog(session));
  const auto live = KELTO_TRY(cleanup::restore_catalog(*this, session, catalog));
  const auto digests = KELTO_TRY(digests_of(live));
  auto tracked = tracked_.lock(kExposureStorageUnavailable);
  if (!tracked) return std::unexpected(std::move(tracked).error());
  if (!std::includes(digests.begin(), digests.end(), (*tracked)->begin(), (*tracked)->end())) {
    return fail(kExposureUnverified);
  }
  // Still under the store's lock: nothing can be remembered between the
  // check and the finish.
  return registry_->finish_restoration(root_);
}

std::size_t ExposureRecoveryStore::tracked_count() {
  auto tracked = tracked_.lock_ignoring_poison();
  return tracked->size();
}

}  // namespace kelto::credentials::exposure
