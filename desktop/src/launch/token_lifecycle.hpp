#pragma once

// Private token files: 64 lower-case hex digits in an owner-only file (one
// link, 0600) inside an owner-only folder (0700). An existing valid token is
// kept; a missing one is created without ever exposing a partial file; an
// invalid one is repaired in place under an exclusive lock.

#include <filesystem>
#include <functional>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::token_lifecycle {

using TokenGenerator = std::function<Result<std::string>()>;

// Fails with "packaged_runtime_token_unavailable".
[[nodiscard]] Result<SecretString> ensure_private_token(const std::filesystem::path& path,
                                                        const TokenGenerator& generate);

// True for exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_token_text(std::string_view text);

}  // namespace kelto::token_lifecycle
