#pragma once

// A profile's certificate authority for agent commands' TLS. The credential
// broker keeps it (certificate and key in the local secret store) and many
// inspected commands share it, so what a connection decides on must never
// wait behind the broker: the certificate, the retired flag, the link to the
// secret-store session and the destinations with saved tokens are plain
// data read without a call. Issuing leaves, confirming the session and
// injecting tokens belong to the broker's authority.
//
// A connection step holds the effect lock so that the authority cannot be
// retired half-way through a write: `retire` waits for it, and `effect`
// hands it out held, refusing once the flag is set or the session has gone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/terminal/network_proxy/request.hpp"

struct ssl_ctx_st;

namespace kelto::network_inspection {

inline constexpr std::string_view kVaultUnavailable = "command_network_vault_unavailable";

// The local secret store's session as the authority links to it: only
// whether it is still alive matters here.
class SecretStoreSession {
 public:
  virtual ~SecretStoreSession() = default;
};

// A destination with a saved token: host compared byte for byte.
struct TokenBinding {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const TokenBinding&, const TokenBinding&) = default;
};

// An immutable TLS server configuration: a leaf for one host issued by the
// profile's authority, "http/1.1" as the only application protocol. Shared
// by the connections that use it; takes over the context it is given.
class ServerConfig {
 public:
  explicit ServerConfig(ssl_ctx_st* context) noexcept : context_(context) {}
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  ~ServerConfig();
  [[nodiscard]] ssl_ctx_st* context() const noexcept { return context_; }

 private:
  ssl_ctx_st* context_;
};
using SharedServerConfig = std::shared_ptr<const ServerConfig>;

// The byte strings a substitution wrote into a request: each token value and
// every encoded form in which it went out, so the response watch can redact
// their reflections. Wiped on release.
using InjectedSecrets = std::vector<SecretString>;

struct EffectLockTag {};

class CommandNetworkCa;

// Held for exactly one step of an inspected connection; the authority is not
// retired while it is held.
class CaEffect {
 public:
  CaEffect(std::shared_ptr<const CommandNetworkCa> authority, Guarded<EffectLockTag>::Lock lock)
      : authority_(std::move(authority)), lock_(std::move(lock)) {}

 private:
  std::shared_ptr<const CommandNetworkCa> authority_;
  Guarded<EffectLockTag>::Lock lock_;
};

class CommandNetworkCa : public std::enable_shared_from_this<CommandNetworkCa> {
 public:
  CommandNetworkCa(const CommandNetworkCa&) = delete;
  CommandNetworkCa& operator=(const CommandNetworkCa&) = delete;
  virtual ~CommandNetworkCa() = default;

  // ---- plain data

  [[nodiscard]] const std::string& certificate_pem() const noexcept { return certificate_pem_; }
  [[nodiscard]] bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }
  // Whether the secret-store session it was made under still exists.
  [[nodiscard]] bool session_live() const noexcept { return !session_.expired(); }
  // While the flag is clear and the session lives the authority may be used.
  [[nodiscard]] bool usable() const noexcept { return !retired() && session_live(); }
  [[nodiscard]] const std::vector<TokenBinding>& token_bindings() const noexcept { return token_bindings_; }
  // Whether a destination has a saved token, so its traffic must be
  // inspected: host equal byte for byte, port equal.
  [[nodiscard]] bool binds(std::string_view host, std::uint16_t port) const noexcept;

  // ---- the effect hold

  // The effect lock, held: "command_network_vault_unavailable" when the lock
  // is poisoned, the flag is set or the session has gone (then not held).
  [[nodiscard]] Result<CaEffect> effect() const;

  // Sets the retired flag once no effect is held; never cleared. For the
  // owner of the authority (the broker), never for the proxy.
  void retire();

  // ---- supplied by the broker's authority

  // A server configuration for `host`, or the reason code why the authority
  // cannot issue it (the proxy reports every such failure as
  // "command_network_vault_unavailable").
  [[nodiscard]] virtual Result<SharedServerConfig> server_config(std::string_view host) const = 0;

  // Success while the session is still the profile's current one; otherwise
  // "command_network_vault_unavailable", "credential_vault_session_unavailable"
  // or "credential_profile_revoked".
  [[nodiscard]] virtual Status confirm_current() const = 0;

  // For a request the proxy has already admitted: replaces placeholder
  // credentials in the header values with saved tokens, in place. Nothing
  // when no token applies (headers unchanged); the secrets written when one
  // did; "command_network_request_denied" when a token applies but the
  // request lies outside its scope; "command_network_vault_unavailable",
  // "credential_vault_session_unavailable" or "credential_profile_revoked"
  // when the authority or the store cannot be used.
  [[nodiscard]] virtual Result<std::optional<InjectedSecrets>> inject_tokens(
      std::string_view host, std::uint16_t port, std::string_view method, std::string_view target,
      std::vector<network_proxy::Header>& headers) const = 0;

 protected:
  CommandNetworkCa(std::string certificate_pem, std::weak_ptr<const SecretStoreSession> session,
                   std::vector<TokenBinding> token_bindings)
      : certificate_pem_(std::move(certificate_pem)),
        session_(std::move(session)),
        token_bindings_(std::move(token_bindings)) {}

 private:
  std::string certificate_pem_;
  std::weak_ptr<const SecretStoreSession> session_;
  std::vector<TokenBinding> token_bindings_;
  std::atomic<bool> retired_{false};
  mutable Guarded<EffectLockTag> effect_lock_;
};

using SharedCommandNetworkCa = std::shared_ptr<const CommandNetworkCa>;

// Where a command's authority comes from: the credential broker, which
// validates the owner and creates (or reads back) the profile's authority.
// Until the store keeps one, the stand-in refuses.
class CommandNetworkCaSource {
 public:
  static constexpr std::string_view kUnavailable = "terminal_network_vault_unavailable";
  virtual ~CommandNetworkCaSource() = default;
  [[nodiscard]] virtual Result<SharedCommandNetworkCa> create_command_network_ca(
      const credentials::CredentialOwner& owner) = 0;
};

}  // namespace kelto::network_inspection

namespace kelto {

template <>
class Unavailable<network_inspection::CommandNetworkCaSource> final
    : public network_inspection::CommandNetworkCaSource {
 public:
  Result<network_inspection::SharedCommandNetworkCa> create_command_network_ca(
      const credentials::CredentialOwner&) override {
    return refusal<network_inspection::CommandNetworkCaSource>();
  }
};

}  // namespace kelto
