#include "runtime/vault_bootstrap/broker.hpp"

#include "runtime/vault_bootstrap/installation_store.hpp"

namespace kelto::vault_bootstrap {

namespace {

struct ErrorRow {
  std::string_view code;
  std::string_view sentence;
};

// In the order of VaultBootstrapError.
constexpr ErrorRow kErrors[] = {
    {"vault_bootstrap_item_invalid", "The secure-storage item request is outside KELTO's fixed contract."},
    {"vault_bootstrap_material_invalid", "The local Vault bootstrap value is invalid."},
    {"vault_bootstrap_access_denied", "KELTO was not allowed to read its local secure-storage bootstrap value."},
    {"vault_bootstrap_store_locked",
     "The macOS login keychain is locked or its password no longer matches the current Mac login password."},
    {"vault_bootstrap_store_unavailable", "The operating-system secure credential store is unavailable."},
    {"vault_bootstrap_migration_denied",
     "The one-time KELTO secure-storage handoff was not authorized; existing data was not changed."},
    {"vault_bootstrap_migration_failed",
     "KELTO could not complete and verify the secure-storage handoff; legacy data was preserved."},
    {"vault_bootstrap_verification_failed",
     "KELTO could not verify the secure-storage update; existing data was preserved."},
};

using E = CredentialStoreError;

// Missing and access denied send the silent steps on to the next question.
bool goes_on(E error) { return error == E::missing || error == E::access_denied; }

std::unexpected<VaultBootstrapError> mapped(E error) { return std::unexpected(broker_error(error)); }

}  // namespace

std::string_view reason_code(VaultBootstrapError error) { return kErrors[static_cast<std::size_t>(error)].code; }
std::string_view sentence(VaultBootstrapError error) { return kErrors[static_cast<std::size_t>(error)].sentence; }

std::string_view account_of(VaultBootstrapItem item) {
  return item == VaultBootstrapItem::unseal_key ? kUnsealKeyAccount : kRuntimeTokenAccount;
}

std::optional<VaultBootstrapItem> item_named(std::string_view account) {
  if (account == kUnsealKeyAccount) return VaultBootstrapItem::unseal_key;
  if (account == kRuntimeTokenAccount) return VaultBootstrapItem::runtime_token;
  return std::nullopt;
}

VaultBootstrapError broker_error(CredentialStoreError error) {
  switch (error) {
    case E::access_denied: return VaultBootstrapError::access_denied;
    case E::locked: return VaultBootstrapError::store_locked;
    case E::invalid: return VaultBootstrapError::material_invalid;
    case E::missing:
    case E::unavailable: break;
  }
  return VaultBootstrapError::store_unavailable;
}

// ---------------------------------------------------------------- consent

shell::ConfirmDialog NativeMigrationConsent::dialog() {
  return shell::ConfirmDialog{
      .title = "Keep KELTO secure",
      .message =
          "KELTO needs one-time secure-storage authorization for its two local Vault unlock values. This may copy "
          "older Python-owned Keychain entries into KELTO's own secure entries, or reauthorize KELTO after a "
          "signing change. macOS may next ask for the login keychain password. KELTO never receives or stores that "
          "password. If macOS rejects it, choose Cancel; your existing Vault and Keychain data will remain "
          "unchanged.",
      .confirm_label = "Continue",
      .cancel_label = "Not now",
      .level = shell::ConfirmDialog::Level::informational,
  };
}

bool NativeMigrationConsent::confirm() {
  if (!dialogs_) return false;
  auto answer = dialogs_->confirm(dialog());
  return answer && *answer;
}

// ---------------------------------------------------------------- broker

std::unique_ptr<VaultBootstrapBroker> VaultBootstrapBroker::production(VaultBootstrapIdentity identity,
                                                                       const NativeBootstrapServices& services) {
  return std::make_unique<VaultBootstrapBroker>(
      InstallationCredentialStore::production(identity, services.environment, services.backends),
      std::make_shared<NativeMigrationConsent>(services.dialogs), identity);
}

std::optional<VaultBootstrapError> VaultBootstrapBroker::held() const {
  if (state_ == NativeAccessState::denied || state_ == NativeAccessState::failed) return held_;
  return std::nullopt;
}

std::unexpected<VaultBootstrapError> VaultBootstrapBroker::fail_with(VaultBootstrapError error) {
  state_ = NativeAccessState::failed;
  held_ = error;
  return std::unexpected(error);
}

BrokerResult<void> VaultBootstrapBroker::ask_consent(VaultBootstrapError on_refusal) {
  if (auto error = held()) return std::unexpected(*error);
  if (state_ == NativeAccessState::granted) return {};
  if (consent_ && consent_->confirm()) {
    state_ = NativeAccessState::granted;
    return {};
  }
  state_ = NativeAccessState::denied;
  held_ = on_refusal;
  return std::unexpected(on_refusal);
}

BrokerResult<BootstrapRead> VaultBootstrapBroker::read(VaultBootstrapItem item) {
  const auto names = names_of(identity_);
  const auto app = names.app_owned_service;
  const auto legacy = names.legacy_service;
  const auto account = account_of(item);

  auto silent = store_->read_without_interaction(app, account);
  if (silent) return BootstrapRead{std::move(*silent), false};
  if (!goes_on(silent.error())) return mapped(silent.error());

  auto exists = store_->exists_without_secret(app, account);
  if (!exists) return mapped(exists.error());
  if (*exists) {
    // Present but not readable silently: it needs the user's approval.
    KELTO_TRY_STATUS(ask_consent(VaultBootstrapError::access_denied));
    auto asked = store_->read(app, account);
    if (!asked) return fail_with(broker_error(asked.error()));
    return BootstrapRead{std::move(*asked), false};
  }

  if (item == VaultBootstrapItem::runtime_token) {
    auto unseal = store_->read_without_interaction(app, kUnsealKeyAccount);
    if (!unseal && !goes_on(unseal.error())) return mapped(unseal.error());
    if (unseal) {
      // The unseal value has moved already; a legacy token that would need
      // the user is left where it is.
      unseal->wipe();
      auto token = store_->read_without_interaction(legacy, kRuntimeTokenAccount);
      if (!token) {
        if (goes_on(token.error())) return BootstrapRead{};
        return mapped(token.error());
      }
      token->wipe();
    }
  }

  auto legacy_exists = store_->exists_without_secret(legacy, account);
  if (!legacy_exists) return mapped(legacy_exists.error());
  if (!*legacy_exists) return BootstrapRead{};
  KELTO_TRY_STATUS(ask_consent(VaultBootstrapError::migration_denied));
  auto old = store_->read(legacy, account);
  if (!old) {
    if (old.error() == E::missing) return BootstrapRead{};
    return fail_with(broker_error(old.error()));
  }
  // The legacy entry stays: a failed copy can be tried again by a later broker.
  if (!store_->write(app, account, *old) || !verify_native(item, *old)) {
    return fail_with(VaultBootstrapError::migration_failed);
  }
  return BootstrapRead{std::move(*old), true};
}

BrokerResult<void> VaultBootstrapBroker::verify_native(VaultBootstrapItem item, const SecretValue& expected) {
  auto stored = store_->read(names_of(identity_).app_owned_service, account_of(item));
  if (!stored) return mapped(stored.error());
  const bool same = constant_time_equal(stored->reveal(), expected.reveal());
  stored->wipe();
  if (!same) return std::unexpected(VaultBootstrapError::verification_failed);
  return {};
}

BrokerResult<void> VaultBootstrapBroker::ensure_native_access_if_existing(VaultBootstrapItem item) {
  if (auto error = held()) return std::unexpected(*error);
  const auto app = names_of(identity_).app_owned_service;
  const auto account = account_of(item);
  auto silent = store_->read_without_interaction(app, account);
  if (silent) {
    silent->wipe();
    return {};
  }
  if (!goes_on(silent.error())) return mapped(silent.error());
  auto exists = store_->exists_without_secret(app, account);
  if (!exists) return mapped(exists.error());
  if (!*exists) return {};
  KELTO_TRY_STATUS(ask_consent(VaultBootstrapError::access_denied));
  auto asked = store_->read(app, account);
  if (!asked) return fail_with(broker_error(asked.error()));
  asked->wipe();
  return {};
}

BrokerResult<void> VaultBootstrapBroker::write(VaultBootstrapItem item, SecretValue value) {
  auto outcome = [&]() -> BrokerResult<void> {
    KELTO_TRY_STATUS(ensure_native_access_if_existing(item));
    auto written = store_->write(names_of(identity_).app_owned_service, account_of(item), value);
    if (!written) return fail_with(broker_error(written.error()));
    auto verified = verify_native(item, value);
    if (!verified) return fail_with(verified.error());
    return {};
  }();
  value.wipe();
  return outcome;
}

BrokerResult<void> VaultBootstrapBroker::remove(VaultBootstrapItem item) {
  if (auto error = held()) return std::unexpected(*error);
  const auto names = names_of(identity_);
  const auto account = account_of(item);
  auto legacy_exists = store_->exists_without_secret(names.legacy_service, account);
  if (!legacy_exists) return mapped(legacy_exists.error());
  if (*legacy_exists) {
    KELTO_TRY_STATUS(ask_consent(VaultBootstrapError::access_denied));
    auto removed = store_->remove(names.legacy_service, account);
    if (!removed) return fail_with(broker_error(removed.error()));
  }
  KELTO_TRY_STATUS(ensure_native_access_if_existing(item));
  auto removed = store_->remove(names.app_owned_service, account);
  if (!removed) return fail_with(broker_error(removed.error()));
  return {};
}

Status prepare_vault_bootstrap_for_launch(VaultBootstrapIdentity identity, const NativeBootstrapServices& services) {
  auto broker = VaultBootstrapBroker::production(identity, services);
  for (auto item : {VaultBootstrapItem::unseal_key, VaultBootstrapItem::runtime_token}) {
    auto read = broker->read(item);
    if (!read) return fail(reason_code(read.error()));
    if (read->value) read->value->wipe();
  }
  return ok();
}

}  // namespace kelto::vault_bootstrap
