#pragma once

// What the session tokens need of the command-network credentials and of the
// command network policy, which own these formats and are not built yet.
// Both are reached through small interfaces; until they are wired, the
// catalog answers "command_network_vault_unavailable" and no destination
// compiles a scope ("credential_request_invalid"), so no token is injected.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/secret.hpp"

namespace kelto::credentials::vault {
class VaultSession;
}

namespace kelto::credentials::command_network_tokens {

enum class TokenProviderKind : std::uint8_t { github, custom };
enum class TokenAuthMethod : std::uint8_t { bearer, token, basic, header };

}  // namespace kelto::credentials::command_network_tokens

template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::command_network_tokens::TokenProviderKind> =
    std::array<std::string_view, 2>{"github", "custom"};
template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::command_network_tokens::TokenAuthMethod> =
    std::array<std::string_view, 4>{"bearer", "token", "basic", "header"};

namespace kelto::credentials::command_network_tokens {

struct TokenDestination {
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> path_prefixes;
  std::vector<std::string> methods;
  friend bool operator==(const TokenDestination&, const TokenDestination&) = default;

  static constexpr auto keys = json::keys(json::required("host", &TokenDestination::host),
                                          json::required("port", &TokenDestination::port),
                                          json::required("path_prefixes", &TokenDestination::path_prefixes),
                                          json::required("methods", &TokenDestination::methods));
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

  // As a request describes a provider; reading checks JSON types and names
  // only, the value rules apply when the provider is prepared.
  static constexpr auto keys =
      json::keys(json::required("label", &TokenProviderConfiguration::label),
                 json::required("kind", &TokenProviderConfiguration::kind),
                 json::required("environment_names", &TokenProviderConfiguration::environment_names),
                 json::required("destinations", &TokenProviderConfiguration::destinations),
                 json::required("auth_methods", &TokenProviderConfiguration::auth_methods),
                 json::nullable("header_name", &TokenProviderConfiguration::header_name),
                 json::nullable("value_prefix", &TokenProviderConfiguration::value_prefix));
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

}  // namespace kelto::credentials::command_network_tokens
