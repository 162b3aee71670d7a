#pragma once

// A prepared saved-login lease put into a broker's state by hand, for the
// tests of the session operations that must drop every lease.

#include <cstddef>
#include <string>

#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::credentials::testing {

inline void add_prepared_use(CredentialBroker& broker, std::string handle = std::string(64, 'e')) {
  (*broker.state().lock("test"))->prepared_uses.insert_or_assign(std::move(handle), uses::UseLease{});
}

inline std::size_t prepared_uses(CredentialBroker& broker) {
  return (*broker.state().lock("test"))->prepared_uses.size();
}

}  // namespace kelto::credentials::testing
