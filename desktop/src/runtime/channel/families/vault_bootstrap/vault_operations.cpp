#include "runtime/channel/families/vault_bootstrap/vault_operations.hpp"

#include "runtime/channel/families/vault_bootstrap/responses.hpp"
#include "runtime/channel/dispatch/typed_family_handler.hpp"
#include "runtime/channel/families/vault_bootstrap/payloads.hpp"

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

// The keychain calls run one at a time, after the item name was checked.
template <class Act>
WireResponse bootstrap(VaultBootstrapContext& c, std::string_view label, std::string_view name, Act act) {
  // Checked before any lock or keychain access.
  auto item = item_named(name);
  if (!item) return failed(label, BootstrapFailure::item_invalid);
  auto lock = c.broker_lock->lock("vault_bootstrap_store_unavailable");
  if (!lock) return failed(label, BootstrapFailure::store_unavailable);
  return act(*c.broker, *item);
}

WireResponse read(VaultBootstrapBroker& broker, BootstrapItem item) {
  auto read = broker.read(item);
  if (!read) return failed("read", read.error());
  auto r = base("read");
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

// The endpoint of the secret-store service this desktop launched, while the
// session is not stopping and that service lives.
Result<std::string> owned_vault_endpoint(const VaultBootstrapContext& c) {
  if (c.stopping->load(std::memory_order_acquire)) return fail("credential_vault_session_unavailable");
  auto endpoint = c.managed->owned_vault_endpoint();
  if (!endpoint) return fail("credential_vault_session_unavailable");
  return endpoint;
}

class VaultBootstrapHandler final : public TypedFamilyHandler<Family::vault_bootstrap> {
 public:
  explicit VaultBootstrapHandler(VaultBootstrapContext context) : c_(std::move(context)) {}

 protected:
  WireResponse serve_call(FamilyCall<Family::vault_bootstrap> call, RequestContext) override {
    CredentialSessionBroker& sessions = *c_.credential_sessions;
    return std::visit(
        Overloaded{
            [&](Call<Operation::vault_bootstrap_read>& c) { return bootstrap(c_, "read", c.payload.item, read); },
            [&](Call<Operation::vault_bootstrap_write>& c) {
              return bootstrap(c_, "write", c.payload.item, [&](VaultBootstrapBroker& broker, BootstrapItem item) {
                auto written = broker.write(item, std::move(c.payload.value));
                if (!written) return failed("write", written.error());
                return succeeded("write", true, "vault_bootstrap_material_written",
                                 "The local Vault bootstrap value was stored and verified.");
              });
            },
            [&](Call<Operation::vault_bootstrap_delete>& c) {
              return bootstrap(c_, "delete", c.payload.item, [](VaultBootstrapBroker& broker, BootstrapItem item) {
                auto removed = broker.remove(item);
                if (!removed) return failed("delete", removed.error());
                return succeeded("delete", false, "vault_bootstrap_material_deleted",
                                 "The requested local Vault bootstrap value was deleted.");
              });
            },
            [&](Call<Operation::admit_native_credential_session>& c) {
              auto endpoint = owned_vault_endpoint(c_);
              Status status = endpoint ? sessions.admit(*endpoint, std::move(c.payload.wrapping_token))
                                       : Status(fail(endpoint.error()));
              return session_answer("credential_session_admit", status, "credential_vault_session_staged");
            },
            [&](Call<Operation::activate_native_credential_session>&) {
              auto endpoint = owned_vault_endpoint(c_);
              Status status = endpoint ? sessions.activate() : Status(fail(endpoint.error()));
              return session_answer("credential_session_activate", status, "credential_vault_session_active");
            },
            [&](Call<Operation::discard_native_credential_session>&) {
              return session_answer("credential_session_discard", sessions.discard(),
                                    "credential_vault_session_discarded");
            },
        },
        call);
  }

 private:
  VaultBootstrapContext c_;
};

}  // namespace

std::shared_ptr<FamilyHandler> vault_bootstrap_handler(VaultBootstrapContext context) {
  return std::make_shared<VaultBootstrapHandler>(std::move(context));
}

}  // namespace kelto::runtime_control
