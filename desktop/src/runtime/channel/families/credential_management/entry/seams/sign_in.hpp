#pragma once

// Saved logins delivered into pages and applications: the login offers of a
// tab and the decisions on them, fills the person asks for, agent sign-ins
// by surface, the Google account choice and the browser profile reset.
// Another part of the credential store provides it; until then every
// operation answers "credential_owner_unavailable".

#include <string_view>

#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control::management {

class SignInSurfaces {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~SignInSurfaces() = default;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::SignInSurfaces> final
    : public runtime_control::management::SignInSurfaces {};

}  // namespace kelto
