#pragma once

// The token side of one command-network certificate authority. Commands see
// a random placeholder per token provider instead of the saved token; when
// the proxy forwards an inspected request, `inject` swaps the placeholder
// for the saved token in the one header that may carry it, after checking
// that the request goes where the provider allows, and refuses every other
// appearance of a placeholder ("command_network_request_denied"). Tokens are
// read from the store for each injection and never kept here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/secret.hpp"
#include "runtime/credentials/command_network_tokens/providers.hpp"

namespace kelto::credentials::command_network_tokens {

// The prefix of a GitHub fine-grained token, so a placeholder looks like one
// to the tools that check a token's form.
inline constexpr std::string_view kGithubPlaceholderPrefix = "github_pat_";
inline constexpr std::string_view kCustomPlaceholderPrefix = "kelto_placeholder_";

// One provider as the session knows it; no token.
struct Binding {
  std::string provider_ref;
  std::uint64_t version = 0;
  TokenProviderConfiguration configuration;
  std::string placeholder;
};

// The services the token side works with.
struct TokenServices {
  ProviderCatalogs& catalogs;
  DestinationScopes& scopes;
  EntropySource entropy = system_entropy();
};

// What an injection put on the wire, for the proxy's watch on the answer:
// the token, the new header value and, for Basic credentials, the text after
// "Basic ". Wiped when released.
using InjectedTexts = std::vector<SecretString>;

class SessionTokens {
 public:
  // One binding with a fresh placeholder per provider of the owner's
  // catalog, in catalog order; "credential_entropy_unavailable" when the
  // random source fails.
  [[nodiscard]] static Result<SessionTokens> read(vault::VaultSession& session, const CredentialOwner& owner,
                                                  TokenServices& services);

  // "command_network_vault_unavailable" once the catalog has another version.
  [[nodiscard]] Status confirm_current(vault::VaultSession& session, const CredentialOwner& owner,
                                       TokenServices& services) const;

  // Nothing when no header carries a placeholder; otherwise the header is
  // rewritten and the injected texts returned. A refused or failed injection
  // leaves the headers unchanged.
  [[nodiscard]] Result<std::optional<InjectedTexts>> inject(vault::VaultSession& session, const CredentialOwner& owner,
                                                            std::string_view host, std::uint16_t port,
                                                            std::string_view method, std::string_view target,
                                                            std::vector<Header>& headers,
                                                            TokenServices& services) const;

  [[nodiscard]] const std::vector<Binding>& bindings() const noexcept { return bindings_; }
  [[nodiscard]] std::uint64_t version() const noexcept { return version_; }

 private:
  std::vector<Binding> bindings_;
  std::uint64_t version_ = 0;
};

}  // namespace kelto::credentials::command_network_tokens
