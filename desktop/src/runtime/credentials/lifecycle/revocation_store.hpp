#pragma once

// The revocation journal: crash-safe intents to revoke or delete saved
// logins, written before the secret store is touched and kept until the
// change is known to be complete. The in-memory map always mirrors the
// records on disk: it changes only after the journal write or removal it
// stands for succeeded, so any failure leaves both describing the same
// state. A journal that is foreign, misnamed or inconsistent is never
// repaired; it fails the opening.
//
// The store has no lock of its own: its owner (the broker) holds its state
// lock around every call.
//
// Reason codes: "credential_revocation_storage_unavailable", the receipt
// stores' (mobile_delete_receipts.hpp), the record path's and
// "credential_version_conflict" (pending_delete).

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/content_free_journal.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/lifecycle/profile_purge_store.hpp"
#include "runtime/credentials/lifecycle/revocation_intent.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::lifecycle {

enum class ReceiptFamily : std::uint8_t { password, contact, structured };

class RevocationStore {
 public:
  static constexpr std::size_t kMaxIntents = 1024;
  static constexpr std::string_view kDirectory = "credentials/revocations";

  // Every credential journal of a runtime session, in this order: both
  // roots checked (absolute, no "..", missing or a directory itself), the
  // exposure recovery store under the exposure root (held shared from then
  // on), "credentials" and its revocations journal under the state root
  // (loaded in full), the profile purge journal, the receipt stores of the
  // three families; then every phone-requested deletion must have its
  // receipt and the intents must be consistent. The first failure ends it
  // and nothing stays open.
  [[nodiscard]] static Result<RevocationStore> open_with_exposure_root(
      const std::filesystem::path& state_root, const std::filesystem::path& exposure_root,
      std::shared_ptr<exposure::ExposureRegistry> registry = exposure::ExposureRegistry::global());
  // The state root's journals alone, with the same checks: what the
  // journals' own tests work on. Such a store has no exposure recovery
  // store.
  [[nodiscard]] static Result<RevocationStore> open(const std::filesystem::path& state_root);

  // The intents no other intent supersedes, in operation id order: the
  // pending lifecycle state of their logins.
  [[nodiscard]] Result<std::vector<RevocationIntent>> heads() const;

  // Records the intent under its name; the same bytes again are harmless,
  // other bytes under an existing name are refused.
  [[nodiscard]] Status persist(const RevocationIntent& intent);
  // Removes the intent's records and those of its older chain, oldest first.
  [[nodiscard]] Status finish(const RevocationIntent& intent);
  // A phone-requested deletion closes its receipt before its records go.
  [[nodiscard]] Status finish_verified(const RevocationIntent& intent);
  // Removes an unconfirmed deletion with the unconfirmed deletions it
  // superseded; a revocation they replaced becomes the head again.
  [[nodiscard]] Status cancel_delete(const RevocationIntent& intent);
  // The head that is an unconfirmed deletion of this login at this version
  // under this operation id.
  [[nodiscard]] Result<RevocationIntent> pending_delete(const CredentialOwner& owner, std::string_view credential_id,
                                                        std::uint64_t expected_version,
                                                        std::string_view operation_id) const;

  [[nodiscard]] const std::map<std::string, RevocationIntent, std::less<>>& intents() const noexcept {
    return intents_;
  }
  [[nodiscard]] MobileDeleteReceipts& receipts(ReceiptFamily family) noexcept {
    return receipts_[static_cast<std::size_t>(family)];
  }
  [[nodiscard]] const MobileDeleteReceipts& receipts(ReceiptFamily family) const noexcept {
    return receipts_[static_cast<std::size_t>(family)];
  }
  [[nodiscard]] ProfilePurgeStore& profile_purges() noexcept { return purges_; }
  [[nodiscard]] const ProfilePurgeStore& profile_purges() const noexcept { return purges_; }
  // The exposure recovery store the fills, clean-ups and restorations
  // share; none in a store that `open` made.
  [[nodiscard]] const std::shared_ptr<exposure::ExposureRecoveryStore>& exposure_store() const noexcept {
    return exposure_;
  }

  // Called after every step of every journal write and removal, in this
  // store, its purge journal and its receipt stores: tests stop the process
  // there.
  void set_step_hook(const std::function<void()>& hook);

 private:
  using Intents = std::map<std::string, RevocationIntent, std::less<>>;

  RevocationStore(platform::ContentFreeJournal journal, ProfilePurgeStore purges,
                  std::array<MobileDeleteReceipts, 3> receipts)
      : journal_(std::move(journal)), purges_(std::move(purges)), receipts_(std::move(receipts)) {}
  // The journals of the state root, whose usability was checked.
  [[nodiscard]] static Result<RevocationStore> open_state_root(const std::filesystem::path& state_root);
  // The intent's operation id, then the recorded operations it supersedes,
  // newest first, for as long as `take` accepts them.
  [[nodiscard]] std::vector<std::string> chain_of(const RevocationIntent& intent,
                                                  const std::function<bool(const RevocationIntent&)>& take) const;
  [[nodiscard]] Status remove_record(std::string_view operation_id, bool confirmed);
  void step() const {
    if (step_hook_) step_hook_();
  }

  platform::ContentFreeJournal journal_;
  ProfilePurgeStore purges_;
  std::array<MobileDeleteReceipts, 3> receipts_;
  Intents intents_;
  std::shared_ptr<exposure::ExposureRecoveryStore> exposure_;
  std::function<void()> step_hook_;
};

// The consistency rules over a set of intents; the heads when they hold.
[[nodiscard]] Result<std::vector<RevocationIntent>> heads_of(
    const std::map<std::string, RevocationIntent, std::less<>>& intents);

}  // namespace kelto::credentials::lifecycle
