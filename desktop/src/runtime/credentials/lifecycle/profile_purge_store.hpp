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

  // Schema 1 and both identifiers 64 lower-case hex digits.
  [[nodiscard]] bool valid() const noexcept;
  // operation_id + ".0.json", or ".1.json" once confirmed.
  [[nodiscard]] std::string record_name() const;

  // The journal record: these four keys in this order, also as an array of
  // the four values.
  static constexpr auto keys =
      json::keys(json::required("schema_version", &ProfilePurgeIntent::schema_version),
                 json::required("profile_hash", &ProfilePurgeIntent::profile_hash),
                 json::required("operation_id", &ProfilePurgeIntent::operation_id),
                 json::required("confirmed_forget_rotation", &ProfilePurgeIntent::confirmed_forget_rotation));
  static constexpr auto positional = json::Positional::exact_length;
};

// A journal record that is a valid intent; anything else is
// "credential_revocation_storage_unavailable".
[[nodiscard]] Result<ProfilePurgeIntent> read_purge_intent(std::string_view bytes);

class ProfilePurgeStore {
 public:
  static constexpr std::size_t kMaxIntents = 1024;
  static constexpr std::string_view kDirectory = "credentials/profile-purges";

  [[nodiscard]] static Result<ProfilePurgeStore> open(const std::filesystem::path& state_root);

  // Publishes the intent's record, then holds it; a new profile is refused
  // while 1,024 intents are held.
  [[nodiscard]] Status persist(const ProfilePurgeIntent& intent);
  // Removes both records of the operation (a missing one is fine), then the
  // profile's entry.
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
  void set_step_hook(const std::function<void()>& hook) {
    step_hook_ = hook;
    journal_.set_step_hook([hook](platform::ContentFreeJournal::PublishStep) {
      if (hook) hook();
    });
  }

 private:
  explicit ProfilePurgeStore(platform::ContentFreeJournal journal) : journal_(std::move(journal)) {}
  void step() const {
    if (step_hook_) step_hook_();
  }

  platform::ContentFreeJournal journal_;
  std::map<std::string, ProfilePurgeIntent, std::less<>> intents_;
  std::function<void()> step_hook_;
};

// The owner's profile digest: the second segment of the owner's prefix.
[[nodiscard]] Result<std::string> profile_hash(const CredentialOwner& owner);

}  // namespace kelto::credentials::lifecycle
