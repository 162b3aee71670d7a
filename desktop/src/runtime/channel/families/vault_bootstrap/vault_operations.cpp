#include "runtime/channel/families/vault_bootstrap/vault_operations.hpp"

#include "runtime/channel/protocol/channel_responses.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_payloads.hpp"

namespace kelto::runtime_control {

namespace {

struct Row {
  std::string_view code;
  std::string_view diagnosis;
};

// In the order of BootstrapFailure.
constexpr Row kFailures[] = {
    {"vault_bootstrap_item_invalid",
     "The secure-storage item request is outside KELTO's fixed contract."},
    {"vault_bootstrap_material_invalid", "The local Vault bootstrap value is invalid."},
    {"vault_bootstrap_access_denied",
     "KELTO was not allowed to read its local secure-storage bootstrap value."},
    {"vault_bootstrap_store_locked",
     "The macOS login keychain is locked or its password no longer matches the current Mac login "
     "password."},
    {"vault_bootstrap_store_unavailable",
     "The operating-system secure credential store is unavailable."},
    {"vault_bootstrap_migration_denied",
     "The one-time KELTO secure-storage handoff was not authorized; existing data was not "
     "changed."},
    {"vault_bootstrap_migration_failed",
     "KELTO could not complete and verify the secure-storage handoff; legacy data was preserved."},
    {"vault_bootstrap_verification_failed",
     "KELTO could not verify the secure-storage update; existing data was preserved."},
};

constexpr std::string_view kSessionUpdated = "The saved sign-in secure-storage session was updated.";
constexpr std::string_view kSessionUnavailable =
    "The saved sign-in secure-storage session is unavailable.";

VaultBootstrapResponse base(std::string_view label) {
  VaultBootstrapResponse r;
  r.operation = std::string(label);
  return r;
}

WireResponse failed(std::string_view label, BootstrapFailure failure) {
  auto r = base(label);
  const Row& row = kFailures[static_cast<std::size_t>(failure)];
  r.reason_code = std::string(row.code);
  r.diagnosis = std::string(row.diagnosis);
  return WireResponse::of(r);
}

WireResponse succeeded(std::string_view label, bool found, std::string_view code,
                       std::string_view diagnosis) {
  auto r = base(label);
  r.success = true;
  r.found = found;
  r.reason_code = std::string(code);
  r.diagnosis = std::string(diagnosis);
  return WireResponse::of(r);
}

std::optional<BootstrapItem> item_named(std::string_view name) {
  if (name == "unseal_key") return BootstrapItem::unseal_key;
  if (name == "runtime_token") return BootstrapItem::runtime_token;
  return std::nullopt;
}

WireResponse bootstrap(BridgeInner& bridge, WireOperation& operation) {
  const Operation op = operation.op();
  const std::string_view label = op == Operation::vault_bootstrap_read    ? "read"
                                 : op == Operation::vault_bootstrap_write ? "write"
                                                                          : "delete";
  std::string_view name;
  if (const auto* p = operation.payload<VaultBootstrapRead>()) name = p->item;
  if (const auto* p = operation.payload<VaultBootstrapWrite>()) name = p->item;
  if (const auto* p = operation.payload<VaultBootstrapDelete>()) name = p->item;
  // Checked before any lock or keychain access.
  auto item = item_named(name);
  if (!item) return failed(label, BootstrapFailure::item_invalid);

  auto lock = bridge.bootstrap_broker_lock.lock("vault_bootstrap_store_unavailable");
  if (!lock) return failed(label, BootstrapFailure::store_unavailable);
  auto& broker = *bridge.services.vault_bootstrap;
  switch (op) {
    case Operation::vault_bootstrap_read: {
      auto read = broker.read(*item);
      if (!read) return failed(label, read.error());
      auto r = base(label);
      r.success = true;
      r.migrated = read->migrated;
      if (read->value) {
        r.found = true;
        r.value = SecretString(read->value->reveal());
        r.reason_code = "vault_bootstrap_material_available";
        r.diagnosis = "The requested local Vault bootstrap value is available.";
      } else {
        r.reason_code = "vault_bootstrap_material_missing";
        r.diagnosis = "The requested local Vault bootstrap value is not present.";
      }
      return WireResponse::of(r);
    }
    case Operation::vault_bootstrap_write: {
      auto* p = operation.payload_mut<VaultBootstrapWrite>();
      auto written = broker.write(*item, std::move(p->value));
      if (!written) return failed(label, written.error());
      return succeeded(label, true, "vault_bootstrap_material_written",
                       "The local Vault bootstrap value was stored and verified.");
    }
    default: {
      auto removed = broker.remove(*item);
      if (!removed) return failed(label, removed.error());
      return succeeded(label, false, "vault_bootstrap_material_deleted",
                       "The requested local Vault bootstrap value was deleted.");
    }
  }
}

WireResponse session_answer(std::string_view label, const Status& status, std::string_view code) {
  if (!status) {
    auto r = base(label);
    r.reason_code = status.error().code();
    r.diagnosis = std::string(kSessionUnavailable);
    return WireResponse::of(r);
  }
  const bool found = code != "credential_vault_session_discarded";
  return succeeded(label, found, code, kSessionUpdated);
}

}  // namespace

Result<std::string> owned_vault_endpoint(BridgeInner& bridge) {
  if (bridge.stopping.load(std::memory_order_acquire)) {
    return fail("credential_vault_session_unavailable");
  }
  auto endpoint = bridge.services.managed->owned_vault_endpoint();
  if (!endpoint) return fail("credential_vault_session_unavailable");
  return endpoint;
}

WireResponse dispatch_vault_operation(BridgeInner& bridge, WireOperation operation) {
  auto& sessions = *bridge.services.credential_sessions;
  switch (operation.op()) {
    case Operation::vault_bootstrap_read:
    case Operation::vault_bootstrap_write:
    case Operation::vault_bootstrap_delete: return bootstrap(bridge, operation);
    case Operation::admit_native_credential_session: {
      auto* p = operation.payload_mut<AdmitNativeCredentialSession>();
      auto endpoint = owned_vault_endpoint(bridge);
      Status status = endpoint ? (p != nullptr ? sessions.admit(*endpoint, std::move(p->wrapping_token))
                                               : Status(fail("credential_owner_unavailable")))
                               : Status(fail(endpoint.error()));
      return session_answer("credential_session_admit", status, "credential_vault_session_staged");
    }
    case Operation::activate_native_credential_session: {
      auto endpoint = owned_vault_endpoint(bridge);
      Status status = endpoint ? sessions.activate() : Status(fail(endpoint.error()));
      return session_answer("credential_session_activate", status, "credential_vault_session_active");
    }
    case Operation::discard_native_credential_session:
      return session_answer("credential_session_discard", sessions.discard(),
                            "credential_vault_session_discarded");
    default: return WireResponse::rejected("runtime_control_request_invalid");
  }
}

}  // namespace kelto::runtime_control
