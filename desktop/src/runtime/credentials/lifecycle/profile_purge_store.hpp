#pragma once

// The profile purge journal: one intent per profile being purged, written
// before anything of the profile is deleted and removed only after a
// verified purge. While a profile's intent is held, the profile counts as
// revoked. Confirming an unconfirmed purge adds a second record next to the
// first; records are never rewritten.
//
// The store has no lock of its own: its owner holds the broker's state lock
// around every call.
//
// Reason code: "credential_revocation_storage_unavailable".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/content_free_journal.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::lifecycle {

struct ProfilePurgeIntent {
  std::string profile_hash;
  std::string operation_id;
  std::uint32_t schema_version = 1;
  bool confirmed_forget_rotation = false;

  friend bool operator==(const ProfilePurgeIntent&, const ProfilePurgeIntent&) = default;

  [[nodiscard]] bool valid() const noexcept;
  // operation_id + ".0.json", or ".1.json" once confirmed.
  [[nodiscard]] std::string record_name() const;
};

class ProfilePurgeStore {
 public:
  static constexpr std::size_t kMaxIntents = 1024;
  static constexpr std::string_view kDirectory = "credentials/profile-purges";

  [[nodiscard]] static Result<ProfilePurgeStore> open(const std::filesystem::path& state_root);

  [[nodiscard]] Status persist(const ProfilePurgeIntent& intent);
  [[nodiscard]] Status finish(const ProfilePurgeIntent& intent);

  // By profile digest, in byte order.
  [[nodiscard]] const std::map<std::string, ProfilePurgeIntent, std::less<>>& intents() const noexcept {
    return intents_;
  }
  // The in-memory map alone: a purge that starts marks its profile before
  // the journal write, and keeps it marked when that write fails.
  [[nodiscard]] std::map<std::string, ProfilePurgeIntent, std::less<>>& intents() noexcept { return intents_; }

  // Called after every step of every journal write and removal: tests stop
  // the process there.
  void set_step_hook(const std::function<void()>& hook) { step_hook_ = hook; }

 private:
  explicit ProfilePurgeStore(platform::ContentFreeJournal journal) : journal_(std::move(journal)) {}

  platform::ContentFreeJournal journal_;
  std::map<std::string, ProfilePurgeIntent, std::less<>> intents_;
  std::function<void()> step_hook_;
};

// The owner's profile digest: the second segment of the owner's prefix.
[[nodiscard]] Result<std::string> profile_hash(const CredentialOwner& owner);

}  // namespace kelto::credentials::lifecycle
