#include "runtime/vault_bootstrap/keychain_removal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "kelto_platform/content_free_journal.hpp"
#include "runtime/vault_bootstrap/broker.hpp"
#include "runtime/vault_bootstrap/native_credential_store.hpp"

namespace kelto::vault_bootstrap {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnavailable = "vault_bootstrap_store_unavailable";

// The removal's table: missing counts as unavailable, like the broker's.
std::string_view removal_code(CredentialStoreError error) { return reason_code(broker_error(error)); }

}  // namespace

std::optional<fs::path> identity_vault_root(VaultBootstrapIdentity identity, const Environment& env) {
  return installation::vault_root_from_environment(identity, env);
}

Result<KeychainRemovalTargets> keychain_removal_targets(VaultBootstrapIdentity identity, const Environment& env) {
  const auto names = names_of(identity);
  KeychainRemovalTargets targets{{std::string(names.legacy_service), std::string(names.app_owned_service)}, {}};
  auto root = identity_vault_root(identity, env);
  if (!root) return fail(kUnavailable);
  struct stat st {};
  if (::lstat((*root / "native-bootstrap").c_str(), &st) != 0) {
    if (errno == ENOENT) return targets;
    return fail(kUnavailable);
  }
  if (!S_ISDIR(st.st_mode)) return fail(kUnavailable);
  std::error_code error;
  auto canonical = fs::canonical(*root, error);
  if (error) return fail(kUnavailable);
  auto journal = platform::ContentFreeJournal::open(canonical / "native-bootstrap");
  if (!journal) return fail(kUnavailable);
  auto record = journal->read(installation::record_name());
  auto backend = journal->read(installation::backend_record_name());
  if (!record || !backend) return fail(kUnavailable);
  if (*record) {
    auto service = installation::service_from_record(**record, identity, canonical);
    if (!service) return fail(kUnavailable);
    targets.services[1] = std::move(*service);
  }
  if (*backend) {
    auto recorded = installation::backend_from_record(**backend);
    if (!recorded) return fail(kUnavailable);
    targets.backend = *recorded;
  }
  return targets;
}

Result<KeychainRemoval> remove_keychain_entries(const KeychainRemovalTargets& targets, const NativeBackends& backends) {
  if (targets.services.empty()) return KeychainRemoval::nothing_to_remove;
  auto backend = targets.backend ? targets.backend : backends.first_choice();
  if (!backend) return fail(kUnavailable);
  NativeCredentialStore store(backends.of(*backend));
  bool removed = false;
  for (const auto& service : targets.services) {
    for (auto account : {kUnsealKeyAccount, kRuntimeTokenAccount}) {
      auto exists = store.exists_without_secret(service, account);
      if (!exists) return fail(removal_code(exists.error()));
      if (!*exists) continue;
      auto deleted = store.remove(service, account);
      if (!deleted) return fail(removal_code(deleted.error()));
      removed = true;
    }
  }
  return removed ? KeychainRemoval::removed : KeychainRemoval::nothing_to_remove;
}

}  // namespace kelto::vault_bootstrap
