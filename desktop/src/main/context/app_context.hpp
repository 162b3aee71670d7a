#pragma once

// The application context of kelto-desktop, materialised once per process
// from what the build step generated: configuration, embedded assets with
// their policy hashes, window icon, package information and the command
// permission table.

#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_platform/shell_context.hpp"

namespace kelto::app_context {

// The suffix that marks a development build's identifier.
inline constexpr std::string_view kDevelopmentSuffix = ".dev";

// The bundle identifier of the packaged application.
[[nodiscard]] std::string_view bundle_identifier();

// Whether `identifier` is the development identifier: the bundle identifier
// followed by ".dev", compared byte for byte over its whole length.
[[nodiscard]] bool is_development_identifier(std::string_view identifier);

// Builds the context. Fails when a value parsed while building (the
// development address, the version) or a permission pattern does not read:
// the caller runs this on the context thread and ends the start there.
[[nodiscard]] Result<std::shared_ptr<const shell::AppContext>> build();

// Brotli decompression of one stored entry; fails with
// "asset_decompression_failed".
[[nodiscard]] Result<std::string> brotli_decompress(std::string_view compressed);

}  // namespace kelto::app_context
