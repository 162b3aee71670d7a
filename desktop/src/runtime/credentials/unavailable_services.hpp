#pragma once

// The stand-ins of the parts of the credential store that are not built yet:
// each does nothing where the part has nothing to do yet, and answers its
// reason code for being unavailable where an answer is needed.

#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/broker/broker_hooks.hpp"
#include "runtime/credentials/command_network_tokens/providers.hpp"

namespace kelto {

template <>
class Unavailable<credentials::BrokerHooks> final : public credentials::BrokerHooks {
 public:
  Status clear_browser_login_offers() override { return ok(); }
  void expire_browser_login_offers() override {}
  void clear_session_table() override {}
  void network_authority_retired(const credentials::vault::AuthorityId&, bool) override {}
  void finish_command_network_key_cleanup() override {}
  void cancel_network_keys() override {}
};

// No provider catalog can be read, so no token is injected.
template <>
class Unavailable<credentials::command_network_tokens::ProviderCatalogs> final
    : public credentials::command_network_tokens::ProviderCatalogs {
 public:
  Result<credentials::command_network_tokens::CatalogRead> read(credentials::vault::VaultSession&,
                                                                const credentials::CredentialOwner&) override {
    return fail("command_network_vault_unavailable");
  }
};

// No destination compiles without the destination policy.
template <>
class Unavailable<credentials::command_network_tokens::DestinationScopes> final
    : public credentials::command_network_tokens::DestinationScopes {
 public:
  Result<std::unique_ptr<credentials::command_network_tokens::RequestPolicy>> scope(
      const credentials::command_network_tokens::TokenDestination&) override {
    return fail("credential_request_invalid");
  }
};

}  // namespace kelto
