#include "runtime/credentials/lifecycle/profile_purge_store.hpp"

#include "runtime/credentials/lifecycle/revocation_intent.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::lifecycle {

namespace {

std::unexpected<Reason> storage_unavailable() { return fail(kRevocationStorageUnavailable); }

}  // namespace

bool ProfilePurgeIntent::valid() const noexcept {
  return schema_version == 1 && lower_hex_id(profile_hash) && lower_hex_id(operation_id);
}

std::string ProfilePurgeIntent::record_name() const {
  return journal_record_name(operation_id, confirmed_forget_rotation);
}

Result<ProfilePurgeIntent> read_purge_intent(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return storage_unavailable();
  ProfilePurgeIntent intent;
  if (!json::Codec<ProfilePurgeIntent>::read(*parsed, intent) || !intent.valid()) return storage_unavailable();
  return intent;
}

Result<ProfilePurgeStore> ProfilePurgeStore::open(const std::filesystem::path& state_root) {
  if (!platform::ContentFreeJournal::open(state_root / "credentials")) return storage_unavailable();
  auto journal = platform::ContentFreeJournal::open(state_root / kDirectory);
  if (!journal) return storage_unavailable();
  auto names = journal->names();
  if (!names) return storage_unavailable();
  ProfilePurgeStore store(std::move(*journal));
  for (const auto& name : *names) {
    auto bytes = store.journal_.read(name);
    if (!bytes || !*bytes) return storage_unavailable();
    auto intent = KELTO_TRY(read_purge_intent(**bytes));
    if (intent.record_name() != name) return storage_unavailable();
    const auto held = store.intents_.find(intent.profile_hash);
    if (held != store.intents_.end()) {
      if (held->second.operation_id != intent.operation_id) return storage_unavailable();
      // The confirmed record of an operation wins whatever the listing order.
      if (held->second.confirmed_forget_rotation) continue;
      held->second = std::move(intent);
    } else {
      auto digest = intent.profile_hash;
      store.intents_.emplace(std::move(digest), std::move(intent));
    }
    if (store.intents_.size() > kMaxIntents) return storage_unavailable();
  }
  return store;
}

Status ProfilePurgeStore::persist(const ProfilePurgeIntent& intent) {
  if (!intent.valid()) return storage_unavailable();
  if (intents_.size() >= kMaxIntents && !intents_.contains(intent.profile_hash)) return storage_unavailable();
  if (!journal_.publish(intent.record_name(), json::write(intent))) return storage_unavailable();
  intents_.insert_or_assign(intent.profile_hash, intent);
  return ok();
}

Status ProfilePurgeStore::finish(const ProfilePurgeIntent& intent) {
  for (const bool confirmed : {false, true}) {
    if (!journal_.remove(journal_record_name(intent.operation_id, confirmed))) return storage_unavailable();
    step();
  }
  intents_.erase(intent.profile_hash);
  return ok();
}

Result<std::string> profile_hash(const CredentialOwner& owner) {
  auto prefix = owner.prefix();
  if (!prefix) return std::unexpected(std::move(prefix).error());
  // "profiles/" + 64 hex + "/owners/..."
  constexpr std::size_t kStart = std::string_view("profiles/").size();
  if (prefix->size() < kStart + 64 || (*prefix)[kStart + 64] != '/') return fail("credential_owner_invalid");
  return prefix->substr(kStart, 64);
}

}  // namespace kelto::credentials::lifecycle
