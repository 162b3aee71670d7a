#pragma once

// The in-app browser, Chrome and native-application side of saved logins:
// destination lists and eligibility by surface, enrollment and rebind by
// destination kind, the login offers of a tab, sign-in by surface and the
// browser profile reset. Another part of the credential store provides it;
// until then every operation answers "credential_owner_unavailable".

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
