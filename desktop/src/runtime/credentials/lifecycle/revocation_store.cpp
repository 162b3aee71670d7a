#include "runtime/credentials/lifecycle/revocation_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "runtime/credentials/records/records.hpp"

namespace kelto::credentials::lifecycle {

namespace {

namespace fs = std::filesystem;

std::unexpected<Reason> storage_unavailable() { return fail(kRevocationStorageUnavailable); }

// Absolute, no "..", and either missing or a directory itself.
bool usable_root(const fs::path& root) {
  if (!root.is_absolute()) return false;
  for (const auto& part : root) {
    if (part == "..") return false;
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISDIR(st.st_mode);
}

// Whether `newer` may replace `older` on the same login: never backwards in
// version, never from a deletion to a revocation, and at one version only a
// pending revocation turning into a deletion.
bool may_supersede(const RevocationIntent& newer, const RevocationIntent& older) {
  if (newer.account_path() != older.account_path()) return false;
  if (newer.expected_version < older.expected_version) return false;
  if (older.is_deletion() && !newer.is_deletion()) return false;
  if (newer.expected_version == older.expected_version) return !older.is_deletion() && newer.is_deletion();
  return true;
}

}  // namespace

Result<std::vector<RevocationIntent>> heads_of(const std::map<std::string, RevocationIntent, std::less<>>& intents) {
  std::set<std::string_view> superseded;
  for (const auto& [id, intent] : intents) {
    if (!intent.supersedes_operation_id) continue;
    const std::string_view older_id = *intent.supersedes_operation_id;
    if (!superseded.insert(older_id).second) return storage_unavailable();
    const auto older = intents.find(older_id);
    // An interrupted finish leaves a newer intent naming a removed one.
    if (older == intents.end()) continue;
    if (!may_supersede(intent, older->second)) return storage_unavailable();
  }
  std::vector<RevocationIntent> heads;
  std::set<std::string> head_paths;
  for (const auto& [id, intent] : intents) {
    if (superseded.contains(id)) continue;
    if (!head_paths.insert(intent.account_path()).second) return storage_unavailable();
    heads.push_back(intent);
  }
  std::set<std::string_view> seen;
  for (const auto& head : heads) {
    const RevocationIntent* current = &head;
    for (;;) {
      if (!seen.insert(current->operation_id).second) return storage_unavailable();
      if (!current->supersedes_operation_id) break;
      const auto older = intents.find(*current->supersedes_operation_id);
      if (older == intents.end()) break;
      current = &older->second;
    }
  }
  // Intents no head reaches lie on a cycle.
  if (seen.size() != intents.size()) return storage_unavailable();
  return heads;
}

Result<RevocationStore> RevocationStore::open_with_exposure_root(const fs::path& state_root,
                                                                 const fs::path& exposure_root,
                                                                 std::shared_ptr<exposure::ExposureRegistry> registry) {
  if (!usable_root(state_root) || !usable_root(exposure_root)) return storage_unavailable();
  auto exposure = KELTO_TRY(exposure::ExposureRecoveryStore::open(exposure_root, std::move(registry)));
  auto store = KELTO_TRY(open_state_root(state_root));
  store.exposure_ = std::move(exposure);
  return store;
}

Result<RevocationStore> RevocationStore::open(const fs::path& state_root) {
  if (!usable_root(state_root)) return storage_unavailable();
  return open_state_root(state_root);
}

Result<RevocationStore> RevocationStore::open_state_root(const fs::path& state_root) {
  if (!platform::ContentFreeJournal::open(state_root / "credentials")) return storage_unavailable();
  auto journal = platform::ContentFreeJournal::open(state_root / kDirectory);
  if (!journal) return storage_unavailable();
  // Loaded before the other journals open, so a broken revocations journal
  // is reported as such whatever they hold.
  auto intents = [&]() -> Result<Intents> {
    auto names = journal->names();
    if (!names) return storage_unavailable();
    Intents loaded;
    for (const auto& name : *names) {
      auto bytes = journal->read(name);
      if (!bytes || !*bytes) return storage_unavailable();
      auto intent = KELTO_TRY(read_intent(**bytes));
      if (intent.record_name() != name) return storage_unavailable();
      const auto held = loaded.find(intent.operation_id);
      if (held != loaded.end()) {
        if (!agrees_except_confirmation(held->second, intent)) return storage_unavailable();
        if (held->second.confirmed_forget_rotation) continue;
        held->second = std::move(intent);
      } else {
        auto id = intent.operation_id;
        loaded.emplace(std::move(id), std::move(intent));
      }
      if (loaded.size() > kMaxIntents) return storage_unavailable();
    }
    return loaded;
  }();
  if (!intents) return std::unexpected(intents.error());
  auto purges = KELTO_TRY(ProfilePurgeStore::open(state_root));
  auto password = KELTO_TRY(MobileDeleteReceipts::open_kind(state_root, "password"));
  auto contact = KELTO_TRY(MobileDeleteReceipts::open_kind(state_root, "contact"));
  auto structured = KELTO_TRY(MobileDeleteReceipts::open_kind(state_root, "structured"));
  RevocationStore store(std::move(*journal), std::move(purges),
                        std::array<MobileDeleteReceipts, 3>{std::move(password), std::move(contact),
                                                            std::move(structured)});
  store.intents_ = std::move(*intents);
  for (const auto& [id, intent] : store.intents_) {
    if (intent.mobile_request_digest && !store.receipts(ReceiptFamily::password).matches_revocation(intent)) {
      return storage_unavailable();
    }
  }
  KELTO_TRY_STATUS(store.heads());
  return store;
}

Result<std::vector<RevocationIntent>> RevocationStore::heads() const { return heads_of(intents_); }

Status RevocationStore::persist(const RevocationIntent& intent) {
  KELTO_TRY_STATUS(intent.validate());
  if (intent.mobile_request_digest && !receipts(ReceiptFamily::password).matches_revocation(intent)) {
    return storage_unavailable();
  }
  if (intents_.size() >= kMaxIntents && !intents_.contains(intent.operation_id)) return storage_unavailable();
  if (!journal_.publish(intent.record_name(), intent.body())) return storage_unavailable();
  intents_.insert_or_assign(intent.operation_id, intent);
  KELTO_TRY_STATUS(heads());
  return ok();
}

Status RevocationStore::remove_record(std::string_view operation_id, bool confirmed) {
  if (!journal_.remove(journal_record_name(operation_id, confirmed))) return storage_unavailable();
  step();
  return ok();
}

std::vector<std::string> RevocationStore::chain_of(const RevocationIntent& intent,
                                                   const std::function<bool(const RevocationIntent&)>& take) const {
  std::vector<std::string> chain{intent.operation_id};
  const RevocationIntent* current = &intent;
  // Bounded by the map, so even a chain that loops back ends.
  while (current->supersedes_operation_id && chain.size() <= intents_.size()) {
    const auto older = intents_.find(*current->supersedes_operation_id);
    if (older == intents_.end() || !take(older->second)) break;
    chain.push_back(older->first);
    current = &older->second;
  }
  return chain;
}

Status RevocationStore::finish(const RevocationIntent& intent) {
  const auto chain = chain_of(intent, [](const RevocationIntent&) { return true; });
  // Oldest first: a finish cut short leaves a chain whose head is still the
  // newest intent.
  for (auto id = chain.rbegin(); id != chain.rend(); ++id) {
    KELTO_TRY_STATUS(remove_record(*id, false));
    KELTO_TRY_STATUS(remove_record(*id, true));
    intents_.erase(*id);
  }
  return ok();
}

Status RevocationStore::finish_verified(const RevocationIntent& intent) {
  if (intent.mobile_request_digest) {
    KELTO_TRY_STATUS(receipts(ReceiptFamily::password).complete(*intent.mobile_request_digest));
  }
  return finish(intent);
}

Status RevocationStore::cancel_delete(const RevocationIntent& intent) {
  if (!intent.unconfirmed_deletion()) return ok();
  const auto chain = chain_of(intent, [](const RevocationIntent& older) { return older.unconfirmed_deletion(); });
  for (auto id = chain.rbegin(); id != chain.rend(); ++id) {
    KELTO_TRY_STATUS(remove_record(*id, false));
    intents_.erase(*id);
  }
  KELTO_TRY_STATUS(heads());
  return ok();
}

Result<RevocationIntent> RevocationStore::pending_delete(const CredentialOwner& owner, std::string_view credential_id,
                                                         std::uint64_t expected_version,
                                                         std::string_view operation_id) const {
  const auto path = KELTO_TRY(records::path(owner, credential_id));
  auto current = KELTO_TRY(heads());
  for (auto& head : current) {
    if (head.account_path() == path && head.expected_version == expected_version &&
        head.operation_id == operation_id && head.unconfirmed_deletion()) {
      return std::move(head);
    }
  }
  return fail("credential_version_conflict");
}

void RevocationStore::set_step_hook(const std::function<void()>& hook) {
  step_hook_ = hook;
  journal_.set_step_hook([hook](platform::ContentFreeJournal::PublishStep) {
    if (hook) hook();
  });
  purges_.set_step_hook(hook);
  for (auto& store : receipts_) store.set_step_hook(hook);
}

}  // namespace kelto::credentials::lifecycle
