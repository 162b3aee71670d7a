#pragma once

// The certificate authority one profile uses to open its agent commands'
// TLS. The credential broker owns it (certificate and key live in the local
// secret store) and many commands share one, so a connection must be able
// to decide without waiting on the broker: the certificate, the retired
// flag, the link to the secret-store session and the destinations that
// have saved tokens are all fields read directly. Issuing certificates,
// confirming the session and writing tokens are the broker's to implement.
//
// Each connection step takes the effect lock, so the authority is never
// retired in the middle of a write: retire() waits for the lock, and
// effect() returns it locked, or refuses once the flag is up or the
// session is gone.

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

// The secret-store session an authority was made under. Nothing is read
// from it here; we only track whether it is still alive.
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

// A fixed TLS server setup for one host: a certificate from the profile's
// authority and "http/1.1" as the only application protocol. Connections to
// that host share it; it owns (and frees) the context passed in.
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

// What writing tokens put into a request: each token value and every
// encoding of it that was sent, so the response watch can hide any echo of
// them. Wiped when released.
using InjectedSecrets = std::vector<SecretString>;

struct EffectLockTag {};

class CommandNetworkCa;

// Kept for one step of a connection whose TLS the proxy opened; while it
// exists the authority cannot be retired.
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
  // Whether a saved token exists for this host (compared byte for byte)
  // and port, which means the proxy has to open the traffic's TLS.
  [[nodiscard]] bool binds(std::string_view host, std::uint16_t port) const noexcept;

  // ---- the effect hold

  // Takes the effect lock and returns it locked. A poisoned lock, a raised
  // flag or a vanished session gives "command_network_vault_unavailable"
  // and leaves the lock free.
  [[nodiscard]] Result<CaEffect> effect() const;

  // Raises the retired flag after any current effect is released; it stays
  // up for good. Only the broker that owns the authority calls this.
  void retire();

  // ---- implemented by the broker

  // The server setup for `host`, or why no certificate could be made for it
  // (the proxy records any such failure as
  // "command_network_vault_unavailable").
  [[nodiscard]] virtual Result<SharedServerConfig> server_config(std::string_view host) const = 0;

  // Succeeds while the session is still the profile's current one; else
  // "command_network_vault_unavailable", "credential_vault_session_unavailable"
  // or "credential_profile_revoked".
  [[nodiscard]] virtual Status confirm_current() const = 0;

  // Called after the proxy admitted the request: swaps placeholder
  // credentials in the header values for saved tokens, in place. Returns
  // nothing (headers untouched) if no token matches, else what was written.
  // A matching token whose scope does not cover the request gives
  // "command_network_request_denied"; an unusable authority or store gives
  // "command_network_vault_unavailable", "credential_vault_session_unavailable"
  // or "credential_profile_revoked".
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

// The credential broker's side: it checks the owner and makes the
// profile's authority, or loads the one it made before. The stand-in
// refuses until the broker can store one.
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
