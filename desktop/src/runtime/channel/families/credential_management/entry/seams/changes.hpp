#pragma once

// Password import, password changes and the token providers of agent
// commands. Another part of the credential store provides them; until
// then every operation answers "credential_owner_unavailable".

#include <string_view>

#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control::management {

class CredentialChanges {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~CredentialChanges() = default;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::CredentialChanges> final
    : public runtime_control::management::CredentialChanges {};

}  // namespace kelto
