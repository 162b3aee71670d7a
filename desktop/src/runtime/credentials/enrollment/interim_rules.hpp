#pragma once

// Stand-ins for the owner and presentation rules of the credential types
// until that module lands here; the same rules, to be replaced by its
// functions.

#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/credentials/secret.hpp"

namespace kelto::credentials::interim {

[[nodiscard]] bool unsafe_credential_presentation(std::string_view text) noexcept;
[[nodiscard]] bool valid_reference(std::string_view text) noexcept;
[[nodiscard]] Status validate_owner(const CredentialOwner& owner);

}  // namespace kelto::credentials::interim
