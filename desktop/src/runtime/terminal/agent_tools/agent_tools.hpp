#pragma once

// The packaged search tool offered on agent shells' PATH: a tools folder is
// only used when its manifest agrees with the lock built into the desktop
// and the digests of the binary and its licence files match. The streaming
// file digest with its process-wide cache lives here too; the packaged Node
// runtime checks its binary through it.
//
// Validation never changes anything on disk; preparation at most removes the
// runtime root's ready marker.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/record.hpp"

namespace kelto::agent_tools {

// The lock entry this machine validates; the lock's entry for it comes from
// the release packaged with the build.
inline constexpr std::string_view kValidatedTarget = "linux-x86_64-gnu";
// The file at a packaged runtime root saying the root is prepared.
inline constexpr std::string_view kReadyMarker = ".kelto-runtime-ready";
inline constexpr std::uint64_t kManifestLimit = 16384;
inline constexpr std::uint64_t kLicenseLimit = 1048576;

struct AgentToolsTarget {
  std::string url;
  std::string archive_sha256;
  std::string binary_name;
  std::string binary_sha256;
  std::uint64_t binary_size = 0;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("url", &AgentToolsTarget::url),
                                          json::required("archive_sha256", &AgentToolsTarget::archive_sha256),
                                          json::required("binary_name", &AgentToolsTarget::binary_name),
                                          json::required("binary_sha256", &AgentToolsTarget::binary_sha256),
                                          json::required("binary_size", &AgentToolsTarget::binary_size));
};

struct AgentToolsLock {
  std::uint32_t schema_version = 0;
  std::string tool;
  std::string version;
  std::string license_expression;
  std::map<std::string, std::string> license_files;
  std::map<std::string, AgentToolsTarget> targets;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("schema_version", &AgentToolsLock::schema_version),
                 json::required("tool", &AgentToolsLock::tool), json::required("version", &AgentToolsLock::version),
                 json::required("license_expression", &AgentToolsLock::license_expression),
                 json::required("license_files", &AgentToolsLock::license_files),
                 json::required("targets", &AgentToolsLock::targets));
};

struct AgentToolsManifest {
  std::uint32_t schema_version = 0;
  std::string target;
  std::string tool;
  std::string version;
  std::string binary_path;
  std::string source_url;
  std::string source_archive_sha256;
  std::string source_binary_sha256;
  std::uint64_t source_binary_size = 0;
  std::string installed_binary_sha256;
  std::uint64_t installed_binary_size = 0;
  std::string license_expression;
  std::vector<std::string> license_paths;
  static constexpr auto keys = json::keys(
      json::required("schema_version", &AgentToolsManifest::schema_version),
      json::required("target", &AgentToolsManifest::target), json::required("tool", &AgentToolsManifest::tool),
      json::required("version", &AgentToolsManifest::version),
      json::required("binary_path", &AgentToolsManifest::binary_path),
      json::required("source_url", &AgentToolsManifest::source_url),
      json::required("source_archive_sha256", &AgentToolsManifest::source_archive_sha256),
      json::required("source_binary_sha256", &AgentToolsManifest::source_binary_sha256),
      json::required("source_binary_size", &AgentToolsManifest::source_binary_size),
      json::required("installed_binary_sha256", &AgentToolsManifest::installed_binary_sha256),
      json::required("installed_binary_size", &AgentToolsManifest::installed_binary_size),
      json::required("license_expression", &AgentToolsManifest::license_expression),
      json::required("license_paths", &AgentToolsManifest::license_paths));
};

struct FileDigest {
  std::string sha256;       // 64 lower-case hexadecimal digits
  std::uint64_t bytes = 0;  // how many bytes were digested
  bool operator==(const FileDigest&) const = default;
};

// The lock compiled into this build, parsed once; none when its text does
// not parse (then nothing packaged is ever trusted).
[[nodiscard]] const std::optional<AgentToolsLock>& built_in_lock();
[[nodiscard]] Result<AgentToolsLock> parse_lock(std::string_view text);

// SHA-256 of a whole regular file (links not followed) of at most `maximum`
// bytes, streamed, through the digest cache.
[[nodiscard]] Result<FileDigest> file_digest(const std::filesystem::path& path, std::uint64_t maximum);
// The status of a regular file, links not followed.
[[nodiscard]] Result<struct ::stat> regular_file(const std::filesystem::path& path);

[[nodiscard]] Status validate_agent_tools_bin(const std::filesystem::path& bin, std::string_view target,
                                              bool packaged, const std::optional<AgentToolsLock>& lock);

// Checks the tools of a packaged runtime root before the runtime starts;
// a root whose tools fail loses its ready marker so it is prepared again.
[[nodiscard]] Status prepare_packaged_agent_tools(const std::filesystem::path& root);
[[nodiscard]] Status prepare_packaged_agent_tools(const std::filesystem::path& root,
                                                  const std::optional<AgentToolsLock>& lock);

// Shared with the Node runtime's preparation: an absolute root without "..",
// whose parent and itself are folders when they exist. Answers whether there
// is anything to check (false: the root or its parent is missing).
[[nodiscard]] Result<bool> checked_runtime_root(const std::filesystem::path& root, std::string_view invalid_code);
// Removes the ready marker; a missing marker is fine.
[[nodiscard]] Status remove_ready_marker(const std::filesystem::path& root, std::string_view failure_code);

}  // namespace kelto::agent_tools

namespace kelto::digest_cache {

// Nanoseconds since the epoch need more than 64 bits for far-off times.
__extension__ typedef __int128 Nanoseconds;

struct FileIdentity {
  Nanoseconds modified_ns = 0;
  Nanoseconds changed_ns = 0;
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::filesystem::path path;
  [[nodiscard]] static FileIdentity of(const std::filesystem::path& path, const struct ::stat& status);
  bool operator==(const FileIdentity&) const = default;
};

inline constexpr std::size_t kCapacity = 64;
inline constexpr Nanoseconds kSettleNs = 2'000'000'000;

[[nodiscard]] std::optional<agent_tools::FileDigest> get(const FileIdentity& identity);
void insert(const FileIdentity& identity, const agent_tools::FileDigest& digest);
// How many entries are held (tests watch the clearing).
[[nodiscard]] std::size_t size();

}  // namespace kelto::digest_cache
