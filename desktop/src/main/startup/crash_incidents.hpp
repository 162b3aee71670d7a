#pragma once

// Crash incidents: every panic of the desktop (an exception escaping a task,
// std::terminate, a fatal signal) leaves a small, content-free record: when,
// which run, what kind. Never the message, a stack, a path or user data. At
// most eight records are kept, each for seven days.
//
// The recorder runs as the process-wide panic hook, possibly inside a signal
// handler, so recording uses only system calls on fixed buffers.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::crash_incidents {

inline constexpr int kSlots = 8;
inline constexpr long kRetentionSeconds = 604800;  // 7 days
inline constexpr std::string_view kFolderName = "crash-incidents";

// Draws the run's session identifier and installs the recorder in front of
// the current panic hook. When the entropy source fails nothing is
// installed. Returns whether the recorder was installed.
bool install(const std::optional<std::filesystem::path>& state_root);

// Writes one incident record. Fails with "crash_incident_io_failed",
// "crash_incident_busy" (another writer holds the lock),
// "crash_incident_invalid_data" (a clock before the epoch),
// "crash_incident_entropy_failed" or "crash_incident_would_block" (no slot
// could be used).
[[nodiscard]] Status record(const std::filesystem::path& state_root, std::string_view session_id,
                            std::string_view category);
// The same at a given time (the record's time and the retention check).
[[nodiscard]] Status record_at(const std::filesystem::path& state_root,
                               std::string_view session_id, std::string_view category,
                               timespec now);

}  // namespace kelto::crash_incidents
