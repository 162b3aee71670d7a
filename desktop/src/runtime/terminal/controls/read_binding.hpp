#pragma once

// A read selection (read roots, denied reads) bound to the files it names.
// Every path on the way to a selected place is pinned by identity, so a
// rename, a replaced file, a new hard link or a retargeted link between
// binding and launch is caught by the re-check; and the denied trees are
// searched for links and hard links that would give their data a second
// name outside them.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/sha256.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"

namespace kelto::command_controls {

inline constexpr std::size_t kMaxReadRoots = 64;
inline constexpr std::size_t kMaxDeniedReads = 128;
inline constexpr std::size_t kMaxPathBytes = 4'096;
inline constexpr std::size_t kMaxListBytes = 16'384;
inline constexpr std::size_t kMaxPins = 4'096;
inline constexpr std::size_t kMaxPinnedPathBytes = 131'072;
inline constexpr std::size_t kMaxScanEntries = 32'768;
inline constexpr auto kResolveDeadline = std::chrono::seconds(2);
inline constexpr auto kScanDeadline = std::chrono::seconds(2);
inline constexpr auto kRecheckDeadline = std::chrono::milliseconds(100);

// One path as it stood when pinned, the final link not followed.
struct PathIdentity {
  std::filesystem::path path;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::optional<std::uint64_t> link_count;           // regular files only
  std::optional<std::filesystem::path> link_target;  // symbolic links only

  friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
};

// "terminal_command_controls_unavailable" when the path cannot be read.
[[nodiscard]] Result<PathIdentity> identity(const std::filesystem::path& path);

// The form of a selection; "terminal_request_invalid" on the first bad entry.
// Touches no file.
[[nodiscard]] Status validate_selection(const std::optional<std::vector<std::string>>& read_roots,
                                        const std::vector<std::string>& denied_reads);

struct ReadBinding {
  // Canonical, sorted by components, no duplicates; absent without read roots.
  std::optional<std::vector<std::filesystem::path>> roots;
  std::vector<std::filesystem::path> denied;
  // One per pinned path, sorted by path.
  std::vector<PathIdentity> pins;

  friend bool operator==(const ReadBinding&, const ReadBinding&) = default;

  // No binding exactly when there are no read roots and nothing is denied.
  [[nodiscard]] static Result<std::optional<ReadBinding>> resolve(
      const std::optional<std::vector<std::string>>& read_roots, const std::vector<std::string>& denied_reads);

  // Every pin still names what it named; within 100 ms for the whole list.
  [[nodiscard]] static Status revalidate(const std::vector<PathIdentity>& pins);

  // Appends the read restrictions of `binding` to the writer's text and
  // narrows its plan to match. The writer is left half-written on failure:
  // the caller drops it.
  [[nodiscard]] static Status restrict_profile(const ReadBinding& binding, boundary_profile::ProfileWriter& writer,
                                               const std::filesystem::path& session_root,
                                               const std::vector<std::filesystem::path>& runtime_readable_roots);

  // The raw SHA-256 of the binding's meaning (link targets left out); none
  // when the digest cannot be computed.
  [[nodiscard]] static std::optional<std::array<std::uint8_t, 32>> semantic_fingerprint(const ReadBinding& binding);

  // One fingerprint field: its byte length as 8 big-endian bytes, then the
  // bytes. Other fingerprints over sandbox state use the same encoding.
  static void field(Sha256& hasher, std::string_view bytes);
};

// Walks the trees under `scan_roots` (canonical paths) and fails when a
// symbolic link resolves somewhere `link_allowed` (given the place and the
// scan root being walked) refuses, a linked folder
// leaves the scan roots, or a regular file has a second hard link. 2 s and
// 32,768 entries at most.
[[nodiscard]] Status scan_trees(const std::vector<std::filesystem::path>& scan_roots,
                                const std::function<bool(const std::filesystem::path&, const std::filesystem::path&)>& link_allowed);

// The places every command under a read selection may still read, as the
// host names them, in the order the profile lists them.
[[nodiscard]] std::vector<std::filesystem::path> always_readable_folders();
[[nodiscard]] std::vector<std::filesystem::path> always_readable_files();

// Their counterparts on this system, for the sandbox plan: programs and
// their libraries, and the settings files name and user lookups read.
[[nodiscard]] std::vector<std::filesystem::path> plan_readable_places();

// Narrows the plan so nothing outside `allowed` stays reachable: each
// granted entry becomes its overlap with the allowed places, keeping its
// access; the whole host, when that was the root, becomes the allowed
// places read-only over an empty root.
void narrow_plan(platform::SandboxPlan& plan, const std::vector<std::filesystem::path>& allowed);

// Writes stay possible only inside `writable`.
void narrow_writes(platform::SandboxPlan& plan, const std::vector<std::filesystem::path>& writable);

}  // namespace kelto::command_controls
