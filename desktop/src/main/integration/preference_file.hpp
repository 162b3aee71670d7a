#pragma once

// The small preference files of the desktop (window placement, background
// mode): read with a cap before parsing, written pretty-printed through a
// private temporary file in the same folder that is renamed over the target.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::preference_file {

inline constexpr std::size_t kMaxBytes = 16384;

// Nothing when the file cannot be read, is not a regular file (a pipe
// would block the reader) or holds more than kMaxBytes.
[[nodiscard]] std::optional<std::string> read_bounded(const std::filesystem::path& path);

// The value with two-space indentation, ": " after keys, ending without a
// line feed.
[[nodiscard]] std::string pretty(const json::Value& value);

// Writes `bytes` to `path` atomically (platform::PrivateFolder::write_atomic,
// mode 0600, whose temporaries a writer that died leaves only until the next
// write). The folder must exist. Fails with "preference_write_failed".
[[nodiscard]] Status write_private(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kelto::preference_file
