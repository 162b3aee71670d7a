#pragma once

// Contacts and structured autofill records: their listings, editors,
// deletions, the probes and fills of a browser tab, and the fills an
// agent run prepares and executes. Another part of the credential store
// provides it; until then every operation answers
// "credential_owner_unavailable".

#include <string_view>

#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control::management {

class AutofillSurfaces {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~AutofillSurfaces() = default;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

template <>
class Unavailable<runtime_control::management::AutofillSurfaces> final
    : public runtime_control::management::AutofillSurfaces {};

}  // namespace kelto
