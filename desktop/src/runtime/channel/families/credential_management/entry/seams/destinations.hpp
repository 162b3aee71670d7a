#pragma once

// Where saved logins are used, by surface (in-app browser, Chrome, native
// applications): the destination lists, the accounts eligible for a
// destination, and enrollment and rebind by destination kind. Another part
// of the credential store provides it; until then every operation answers
// "credential_owner_unavailable".

#include <string_view>

#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control::management {

class DestinationSurfaces {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~DestinationSurfaces() = default;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::DestinationSurfaces> final
    : public runtime_control::management::DestinationSurfaces {};

}  // namespace kelto
