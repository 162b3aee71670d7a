#pragma once

// The writer of the start-up log: appends one record under an exclusive,
// non-blocking lock, keeping the log and one previous generation, each at
// most 2 MiB, all owner-only.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::process_logs {

inline constexpr std::size_t kMaxLogBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kChunkBytes = 32 * 1024;

// Appends `bytes` to the log at `path`.
//
// A relative path is made absolute against the current folder; each missing
// ancestor folder is created top-down as a private (0700) folder; then, with
// the parent folder open as an anchor, the lock file (the log's name with
// ".lock") is taken exclusively without waiting, the log and its ".previous"
// sibling are opened or created with mode 0600, each is cut to its last
// 2 MiB when longer, and the bytes are written in chunks of at most 32 KiB;
// a chunk that would take the log past 2 MiB first moves the log's content
// over the previous file and empties the log.
//
// Fails with "startup_log_invalid_input" (no parent folder, a folder name
// that is not UTF-8), "startup_log_not_found" (no existing ancestor),
// "startup_log_busy" (the lock is held elsewhere; nothing is written) or
// "startup_log_io_failed".
[[nodiscard]] Status append_desktop_startup_log(const std::filesystem::path& path,
                                                std::string_view bytes);

}  // namespace kelto::process_logs
