#pragma once

// Proof that an engine installation on disk is exactly the one a preparation
// asked for: its active installation hashes to the requested fingerprint,
// every listed file has its recorded size and SHA-256, nothing else is there,
// and nothing on the way is a symbolic link, a hard-linked file or a file
// others may write. Also the file-safety primitives the worker source checks
// reuse. Stateless; every check runs against the caller's deadline.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"

namespace kelto::runtime_control::managed::engine_probe {

using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kInventoryInvalid = "managed_engine_inventory_invalid";
inline constexpr std::string_view kProbeTimeout = "managed_engine_probe_timeout";
inline constexpr std::string_view kRuntimeTarget = "macos-arm64-mlx";
inline constexpr std::uint64_t kDocumentLimit = 16'777'216;
inline constexpr std::uint64_t kEngineFileLimit = 8'589'934'592;
inline constexpr std::size_t kMaxEntries = 65'536;

// The status of a regular file (as by lstat): the path and every ancestor
// exist and none is a symbolic link; the file has exactly one hard link and
// neither group nor other may write it.
[[nodiscard]] Result<struct stat> regular_metadata(const std::filesystem::path& path);
// Device, inode, mode, size, modification and status-change times agree.
[[nodiscard]] bool same_file_identity(const struct stat& a, const struct stat& b) noexcept;
// The whole file, at most `max_bytes`, read so that a file replaced or
// changed while it is read is refused.
[[nodiscard]] Result<std::string> read_regular(const std::filesystem::path& path, std::uint64_t max_bytes,
                                               Deadline deadline);
// A relative path of plain names separated by "/".
[[nodiscard]] Result<std::string> relative_path(std::string_view text);
// The relative paths of the regular files under `root`, without a top-level
// "inventory.json".
[[nodiscard]] Result<std::set<std::string>> inventory_names(const std::filesystem::path& root, Deadline deadline);

struct FileIdentity {
  std::filesystem::path path;
  struct stat status {};
};

// What a verification proved, kept for the re-checks right before use.
struct VerifiedEngineInventory {
  std::filesystem::path active_path;
  std::string active_bytes;
  std::filesystem::path installation;
  // "active.json", "inventory.json", then every engine file.
  std::vector<FileIdentity> identities;
  std::set<std::string> files;
  json::Value inventory;
};

// "active.json" as read for a candidate engine: its keys checked against the
// engine identifier and the requested fingerprint.
struct ActiveRecord {
  std::string engine_fingerprint;
  std::string installation_id;
};
// Only the fingerprint, for choosing among candidates.
[[nodiscard]] Result<std::string> active_fingerprint(std::string_view bytes);
[[nodiscard]] Result<ActiveRecord> read_active(std::string_view bytes, std::string_view engine_id,
                                               std::string_view engine_fingerprint);

struct InventoryFile {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::string sha256;
};
// "inventory.json": its fingerprint (SHA-256 of the canonical text without
// its own "engine_fingerprint"), the checked header keys and the file table
// in key order. The interpreter and version are checked by the caller once
// the files are proven.
struct InventoryRecord {
  json::Value document;
  std::string fingerprint;
  std::vector<InventoryFile> files;
};
[[nodiscard]] Result<InventoryRecord> read_inventory(std::string_view bytes, std::string_view engine_id);

// Verifies the engine named by exactly one of `candidates` under
// `engine_root` against the request; the interpreter named by the inventory
// must be `interpreter`.
[[nodiscard]] Result<VerifiedEngineInventory> archive_engine(const std::filesystem::path& engine_root,
                                                            std::span<const std::string_view> candidates,
                                                            const ManagedPreparationRequest& request,
                                                            const std::filesystem::path& interpreter,
                                                            Deadline deadline);

// The cheap re-check before use: every identity unchanged, no file added or
// removed, "active.json" still holding the same bytes.
[[nodiscard]] Status revalidate(const VerifiedEngineInventory& verified, Deadline deadline);

}  // namespace kelto::runtime_control::managed::engine_probe
