#include "runtime/credentials/lifecycle/profile_purge_store.hpp"

#include "runtime/credentials/lifecycle/revocation_intent.hpp"

namespace kelto::credentials::lifecycle {

bool ProfilePurgeIntent::valid() const noexcept { return false; }

std::string ProfilePurgeIntent::record_name() const {
  return journal_record_name(operation_id, confirmed_forget_rotation);
}

Result<ProfilePurgeStore> ProfilePurgeStore::open(const std::filesystem::path&) {
  return fail(kRevocationStorageUnavailable);
}

Status ProfilePurgeStore::persist(const ProfilePurgeIntent&) { return fail(kRevocationStorageUnavailable); }

Status ProfilePurgeStore::finish(const ProfilePurgeIntent&) { return fail(kRevocationStorageUnavailable); }

Result<std::string> profile_hash(const CredentialOwner& owner) {
  auto prefix = owner.prefix();
  if (!prefix) return std::unexpected(std::move(prefix).error());
  // "profiles/" + 64 hex + "/owners/..."
  constexpr std::size_t kStart = std::string_view("profiles/").size();
  if (prefix->size() < kStart + 64 || (*prefix)[kStart + 64] != '/') return fail("credential_owner_invalid");
  return prefix->substr(kStart, 64);
}

}  // namespace kelto::credentials::lifecycle
