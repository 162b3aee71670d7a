#pragma once

// The credential broker's steps that belong to parts of the credential store
// that are not built yet: browser login offers, the session table and the
// command-network key entries. The broker calls them at the points where
// those parts act; until they are wired, their stand-in
// (runtime/credentials/unavailable_services.hpp) does nothing for them.

#include <string>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials {

class BrokerHooks {
 public:
  virtual ~BrokerHooks() = default;

  virtual Status clear_browser_login_offers() = 0;
  // The renewal thread's sweep while the session lives.
  virtual void expire_browser_login_offers() = 0;
  // The in-memory table that activation, discard and shut-down empty.
  virtual void clear_session_table() = 0;

  // Removes the command-network key entries filed under a session that was
  // revoked or replaced; `verified` is whether its revocation was proven.
  virtual void network_authority_retired(const vault::AuthorityId& authority_id, bool verified) = 0;
  // The renewal thread's pass over command-network key clean-up.
  virtual void finish_command_network_key_cleanup() = 0;
  // Cancels every command-network key entry in use.
  virtual void cancel_network_keys() = 0;
};

}  // namespace kelto::credentials
