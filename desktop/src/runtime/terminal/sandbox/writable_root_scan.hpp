#pragma once

// Entries of a workspace through which a write would land outside it (a
// hard-linked file with links elsewhere, another file system mounted
// inside) or that are not files at all (pipes, sockets, devices). Path
// rules cannot see these identities, so each launch scans the workspace
// and fences every such entry on its own. The outcome is also kept for the
// launching shell, which reports it as findings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelto::writable_root_scan {

enum class HazardKind : std::uint8_t { shared_file, mount_point, named_pipe, socket, device };

struct Hazard {
  // As found while walking: the root joined with the names on the way.
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  HazardKind kind = HazardKind::shared_file;
  friend bool operator==(const Hazard&, const Hazard&) = default;
};

struct Finding {
  std::string code;
  std::string message;
  friend bool operator==(const Finding&, const Finding&) = default;
};

struct ScanOutcome {
  // Sorted by path, component-wise.
  std::vector<Hazard> hazards;
  // The walk finished within its limits.
  bool complete = false;

  // All hazards of a complete walk; a partial walk cannot judge link counts,
  // so its shared files are left out.
  [[nodiscard]] std::vector<Hazard> effective_hazards() const;
  [[nodiscard]] std::vector<Finding> findings() const;
};

inline constexpr std::size_t kMaxScannedEntries = 32'768;
inline constexpr std::chrono::milliseconds kScanTimeLimit{2'000};
// More effective hazards than this write no rules at all: a package
// manager's store of shared files must not inflate the profile.
inline constexpr std::size_t kMaxHazardRules = 64;
inline constexpr std::size_t kMaxLaunchScans = 64;

struct ScanLimits {
  std::size_t max_entries = kMaxScannedEntries;
  std::chrono::milliseconds time_limit = kScanTimeLimit;
};

[[nodiscard]] ScanOutcome scan_with_mount_points(const std::filesystem::path& root,
                                                 const std::set<std::filesystem::path>& known_mount_points,
                                                 const ScanLimits& limits = {});

// Entries that rules by name pattern cover wherever they are: ".env" files
// and git hook folders of any repository, worktree or submodule. A kernel
// sandbox can only fence what exists, so these are found at launch in the
// places a command could reach, within the same limits as the scan.
struct PatternEntries {
  // Named ".env" or ".env.<suffix>" (links excluded).
  std::vector<std::filesystem::path> environment_files;
  // "hooks" folders directly under a ".git" folder, or under its
  // worktrees/<name> or modules/<name> (nested).
  std::vector<std::filesystem::path> git_hook_folders;
  bool complete = true;
};

[[nodiscard]] PatternEntries find_pattern_entries(const std::vector<std::filesystem::path>& roots,
                                                  const ScanLimits& limits = {});

// Whether the folder is a git hooks folder by its path alone.
[[nodiscard]] bool is_git_hook_folder(const std::filesystem::path& folder);

// The profile rules of the effective hazards (empty above the rule limit).
[[nodiscard]] std::string hazard_rules(const ScanOutcome& outcome);

// Keeps the outcome for the launch keyed by the canonical private folder;
// a newer outcome under the same key replaces the older, and only the 64
// newest are kept.
void record_launch_scan(const std::filesystem::path& key, std::shared_ptr<const ScanOutcome> outcome);
[[nodiscard]] std::shared_ptr<const ScanOutcome> take_launch_scan(const std::filesystem::path& key);

}  // namespace kelto::writable_root_scan
