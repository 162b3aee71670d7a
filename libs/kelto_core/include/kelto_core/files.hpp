#pragma once

// The smallest file primitives: writes that go on after interruptions
// (safe in a signal handler) and reads bounded before they start. Owner-only
// folders, lock files and atomic replacement are kelto_platform's
// PrivateFolder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::files {

// Writes every byte to the descriptor, going on after interruptions and
// short writes; false when a write fails. Safe in a signal handler.
[[nodiscard]] bool write_all(int fd, std::string_view bytes) noexcept;

// Reads a whole regular file, refusing one larger than `max_bytes` before
// reading it. Fails with "file_not_found", "file_not_regular",
// "file_too_large" or "file_read_failed".
[[nodiscard]] Result<std::string> read_bounded(const std::filesystem::path& path,
                                               std::size_t max_bytes);

}  // namespace kelto::files
