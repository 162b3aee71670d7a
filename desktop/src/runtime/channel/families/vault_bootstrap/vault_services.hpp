#pragma once

// What the secret-store bootstrap family uses of the keychain-backed
// bootstrap broker and of the credential broker's secret-store sessions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/vault_bootstrap/vault_payloads.hpp"

namespace kelto::runtime_control {

enum class BootstrapItem : std::uint8_t { unseal_key, runtime_token };

// In the order of the broker's error enumeration.
enum class BootstrapFailure : std::uint8_t {
  item_invalid,
  value_invalid,
  access_denied,
  store_locked,
  store_unavailable,
  migration_denied,
  migration_failed,
  verification_failed,
};

struct BootstrapRead {
  std::optional<vault_bootstrap::SecretValue> value;
  bool migrated = false;
};

class VaultBootstrapBroker {
 public:
  // Without a keychain broker the store answers as unavailable.
  static constexpr BootstrapFailure kUnavailable = BootstrapFailure::store_unavailable;
  virtual ~VaultBootstrapBroker() = default;
  virtual std::expected<BootstrapRead, BootstrapFailure> read(BootstrapItem item) = 0;
  // Takes the value over; the broker wipes it.
  virtual std::expected<void, BootstrapFailure> write(BootstrapItem item,
                                                      vault_bootstrap::SecretValue value) = 0;
  virtual std::expected<void, BootstrapFailure> remove(BootstrapItem item) = 0;
};


// The credential broker's secret-store sessions: admission unwraps a grant
// into a staged session, activation makes it the active one, discard revokes
// both. Each answers nothing or the reason code of the step that failed.
// The bridge's stop shuts it down: the broker closes and revokes both.
class CredentialSessionBroker {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~CredentialSessionBroker() = default;
  virtual Status admit(std::string_view endpoint, vault_bootstrap::SecretValue wrapping_token) = 0;
  virtual Status activate() = 0;
  virtual Status discard() = 0;
  virtual void shutdown() = 0;
};


}  // namespace kelto::runtime_control
