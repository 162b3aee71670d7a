#pragma once

// Strong passwords for the entry window's pre-fill and for password
// changes: 24 characters with at least one upper-case letter, lower-case
// letter, digit and symbol, never I, O, l, 0 or 1, each draw unbiased.

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::credentials::enrollment {

inline constexpr std::size_t kGeneratedPasswordLength = 24;

// Every random byte is one call of the entropy source; any failure gives
// "credential_entropy_unavailable" and wipes what was built.
[[nodiscard]] Result<SecretString> generated_password(const EntropySource& entropy = system_entropy());

}  // namespace kelto::credentials::enrollment
