#pragma once

// The secret-item backends of this desktop: the Secret Service when the
// build has its client, and the owner-only file store in the application
// state folder.

#include <filesystem>
#include <optional>

#include "runtime/vault_bootstrap/installation.hpp"

namespace kelto::vault_bootstrap {

inline constexpr std::string_view kSecretItemsFolder = "secret-items";

// `state_dir` none: no file store (a root without a recorded backend then
// needs the Secret Service).
[[nodiscard]] NativeBackends production_backends(const std::optional<std::filesystem::path>& state_dir);

}  // namespace kelto::vault_bootstrap
