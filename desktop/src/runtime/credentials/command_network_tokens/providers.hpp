#pragma once

// What the session tokens need of the command-network credentials and of the
// command network policy, which own these formats and are not built yet.
// Both are reached through small interfaces; until they are wired, the
// catalog answers "command_network_vault_unavailable" and no destination
// compiles a scope ("credential_request_invalid"), so no token is injected.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/credentials/secret.hpp"

namespace kelto::credentials::vault {
class VaultSession;
}

namespace kelto::credentials::command_network_tokens {

enum class TokenProviderKind : std::uint8_t { github, custom };
enum class TokenAuthMethod : std::uint8_t { bearer, token, basic, header };

struct TokenDestination {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> path_prefixes;
  std::vector<std::string> methods;
  friend bool operator==(const TokenDestination&, const TokenDestination&) = default;
};

struct TokenProviderConfiguration {
  TokenProviderKind kind = TokenProviderKind::custom;
  std::string label;
  std::vector<TokenDestination> destinations;
  std::vector<TokenAuthMethod> auth_methods;
  // The provider's own header, in lower case, and the text in front of the
  // token in it.
  std::optional<std::string> header_name;
  std::optional<std::string> value_prefix;
  std::vector<std::string> environment_names;
  friend bool operator==(const TokenProviderConfiguration&, const TokenProviderConfiguration&) = default;

  [[nodiscard]] bool allows(TokenAuthMethod method) const;
};

struct ProviderRecord {
  std::string provider_ref;  // 64 lower-case hexadecimal characters
  std::uint64_t version = 0;
  TokenProviderConfiguration configuration;
  Secret token;  // the saved token
};

// A profile's stored provider catalog with its version (0: never stored).
struct CatalogRead {
  std::vector<ProviderRecord> providers;
  std::uint64_t version = 0;
};

using Header = std::pair<std::string, std::string>;

// A destination's compiled request scope.
class RequestPolicy {
 public:
  virtual ~RequestPolicy() = default;
  // True when the policy (or one nested in it) is read-only or has a rule
  // for exactly this host and port.
  [[nodiscard]] virtual bool requires_inspection(std::string_view host, std::uint16_t port) const = 0;
  // True when the request passes the policy's rules and those nested in it.
  [[nodiscard]] virtual bool allows(std::string_view host, std::uint16_t port, std::string_view method,
                                    std::string_view target, std::span<const Header> headers) const = 0;
};

class ProviderCatalogs {
 public:
  virtual ~ProviderCatalogs() = default;
  // The owner's catalog, read on the session (held exclusively).
  [[nodiscard]] virtual Result<CatalogRead> read(vault::VaultSession& session, const CredentialOwner& owner) = 0;
};

class DestinationScopes {
 public:
  virtual ~DestinationScopes() = default;
  // Fails with "credential_request_invalid" when the destination does not
  // compile.
  [[nodiscard]] virtual Result<std::unique_ptr<RequestPolicy>> scope(const TokenDestination& destination) = 0;
};

class UnwiredProviderCatalogs final : public ProviderCatalogs {
 public:
  Result<CatalogRead> read(vault::VaultSession&, const CredentialOwner&) override {
    return fail("command_network_vault_unavailable");
  }
};

class UnwiredDestinationScopes final : public DestinationScopes {
 public:
  Result<std::unique_ptr<RequestPolicy>> scope(const TokenDestination&) override {
    return fail("credential_request_invalid");
  }
};

}  // namespace kelto::credentials::command_network_tokens
