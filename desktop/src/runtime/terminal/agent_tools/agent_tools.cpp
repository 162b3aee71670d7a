#include "runtime/terminal/agent_tools/agent_tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "kelto_core/sha256.hpp"
#include "kelto_core/sync.hpp"
#include "kelto_core/unique_fd.hpp"
#include "runtime/terminal/roots/roots.hpp"

namespace kelto::agent_tools {

namespace fs = std::filesystem;

// The lock text generated from the packaged release at build time.
std::string_view built_in_lock_text();

namespace {

constexpr std::size_t kChunk = 65536;
constexpr std::array<std::string_view, 3> kLicenseNames = {"COPYING", "LICENSE-MIT", "UNLICENSE"};

std::optional<struct ::stat> status_of(const fs::path& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_folder(const fs::path& path) {
  auto st = status_of(path);
  return st && S_ISDIR(st->st_mode);
}

bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads at most `limit` bytes; none when the file is longer, unreadable or
// gone.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  std::array<char, 4096> buffer{};
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Status check_manifest(const AgentToolsLock& lock, const AgentToolsTarget& entry, std::string_view target,
                      const AgentToolsManifest& manifest) {
  std::vector<std::string> paths;
  for (auto name : kLicenseNames) paths.push_back("licenses/ripgrep/" + std::string(name));
  bool same = lock.schema_version == 1 && manifest.schema_version == 1 && manifest.target == target &&
              manifest.tool == lock.tool && manifest.version == lock.version &&
              manifest.binary_path == "bin/" + entry.binary_name && manifest.source_url == entry.url &&
              manifest.source_archive_sha256 == entry.archive_sha256 &&
              manifest.source_binary_sha256 == entry.binary_sha256 &&
              manifest.source_binary_size == entry.binary_size &&
              manifest.license_expression == lock.license_expression && manifest.license_paths == paths;
  if (!same) return fail("agent_tools_manifest_mismatch");
  return ok();
}

}  // namespace

Result<AgentToolsLock> parse_lock(std::string_view text) { return json::read_text<AgentToolsLock>(text); }

const std::optional<AgentToolsLock>& built_in_lock() {
  static const std::optional<AgentToolsLock> lock = []() -> std::optional<AgentToolsLock> {
    auto parsed = parse_lock(built_in_lock_text());
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }();
  return lock;
}

Result<struct ::stat> regular_file(const fs::path& path) {
  auto st = status_of(path);
  if (!st) return fail("agent_tools_file_unavailable");
  if (!S_ISREG(st->st_mode)) return fail("agent_tools_file_invalid");
  return *st;
}

Result<FileDigest> file_digest(const fs::path& path, std::uint64_t maximum) {
  auto before = status_of(path);
  if (!before) return fail("agent_tools_file_unavailable");
  if (!S_ISREG(before->st_mode) || static_cast<std::uint64_t>(before->st_size) > maximum) {
    return fail("agent_tools_file_invalid");
  }
  auto identity = digest_cache::FileIdentity::of(path, *before);
  if (auto hit = digest_cache::get(identity)) return *hit;

  // Not following a link that replaced the file since the status above.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail("agent_tools_file_unavailable");
  Sha256 sha;
  if (!sha.ready()) return fail("agent_tools_file_unavailable");
  std::vector<char> buffer(kChunk);
  std::uint64_t count = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail("agent_tools_file_unavailable");
    if (n == 0) break;
    auto got = static_cast<std::uint64_t>(n);
    if (got > maximum - count) return fail("agent_tools_file_invalid");
    count += got;
    if (!sha.update(buffer.data(), static_cast<std::size_t>(n))) return fail("agent_tools_file_unavailable");
  }
  auto hex = sha.finish();
  if (!hex) return fail("agent_tools_file_unavailable");
  FileDigest digest{.sha256 = std::move(*hex), .bytes = count};
  // A file that changed while it was read is still answered, never cached.
  if (auto after = status_of(path); after && S_ISREG(after->st_mode) &&
                                    digest_cache::FileIdentity::of(path, *after) == identity) {
    digest_cache::insert(identity, digest);
  }
  return digest;
}

Status validate_agent_tools_bin(const fs::path& bin, std::string_view target, bool packaged,
                                const std::optional<AgentToolsLock>& lock) {
  if (!bin.has_parent_path() || bin.parent_path() == bin) return fail("agent_tools_runtime_missing");
  const fs::path root = bin.parent_path();
  if (!lock) return fail("agent_tools_target_unsupported");
  auto found = lock->targets.find(std::string(target));
  if (found == lock->targets.end()) return fail("agent_tools_target_unsupported");
  const AgentToolsTarget& entry = found->second;
  for (const auto& folder : {root, bin, root / "licenses", root / "licenses" / "ripgrep"}) {
    if (!is_folder(folder)) return fail("agent_tools_runtime_missing");
  }

  const fs::path manifest_path = root / "manifest.json";
  auto st = status_of(manifest_path);
  if (!st) return fail("agent_tools_file_unavailable");
  if (!S_ISREG(st->st_mode)) return fail("agent_tools_file_invalid");
  if (static_cast<std::uint64_t>(st->st_size) > kManifestLimit) return fail("agent_tools_manifest_invalid");
  auto text = read_bounded(manifest_path, kManifestLimit);
  if (!text) return fail("agent_tools_manifest_invalid");
  auto manifest = json::read_text<AgentToolsManifest>(*text);
  if (!manifest) return fail("agent_tools_manifest_invalid");

  KELTO_TRY_STATUS(check_manifest(*lock, entry, target, *manifest));
  if (manifest->installed_binary_size == 0 || !lower_hex_digest(manifest->installed_binary_sha256)) {
    return fail("agent_tools_manifest_invalid");
  }

  auto binary = KELTO_TRY(file_digest(bin / entry.binary_name, manifest->installed_binary_size));
  bool matches = binary.bytes == manifest->installed_binary_size &&
                 binary.sha256 == manifest->installed_binary_sha256;
  // Only a packaged build for the platform whose binaries are re-signed may
  // ship a binary other than the upstream one; this machine's target never is.
  if (!(packaged && target.starts_with("macos-"))) {
    matches = matches && manifest->source_binary_sha256.size() == 64 &&
              manifest->source_binary_size == manifest->installed_binary_size &&
              binary.sha256 == entry.binary_sha256;
  }
  if (!matches) return fail("agent_tools_binary_digest_mismatch");

  for (auto name : kLicenseNames) {
    auto licence = KELTO_TRY(file_digest(root / "licenses" / "ripgrep" / name, kLicenseLimit));
    auto expected = lock->license_files.find(std::string(name));
    if (expected == lock->license_files.end() || expected->second != licence.sha256) {
      return fail("agent_tools_license_digest_mismatch");
    }
  }
  return ok();
}

Result<bool> checked_runtime_root(const fs::path& root, std::string_view invalid_code) {
  if (!root.is_absolute()) return fail(invalid_code);
  for (const auto& part : root) {
    if (part == "..") return fail(invalid_code);
  }
  auto check = [&](const fs::path& path) -> Result<bool> {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      return fail(invalid_code);
    }
    if (!S_ISDIR(st.st_mode)) return fail(invalid_code);
    return true;
  };
  if (root.has_relative_path()) {
    bool parent = KELTO_TRY(check(root.parent_path()));
    if (!parent) return false;
  }
  return check(root);
}

Status remove_ready_marker(const fs::path& root, std::string_view failure_code) {
  if (::unlink((root / kReadyMarker).c_str()) == 0 || errno == ENOENT) return ok();
  return fail(failure_code);
}

Status prepare_packaged_agent_tools(const fs::path& root) {
  return prepare_packaged_agent_tools(root, built_in_lock());
}

Status prepare_packaged_agent_tools(const fs::path& root, const std::optional<AgentToolsLock>& lock) {
  if (!lock) return fail("agent_tools_lock_invalid");
  bool present = KELTO_TRY(checked_runtime_root(root, "agent_tools_cache_path_invalid"));
  if (!present) return ok();
  auto bin = environment::agent_tools_bin_path_from_values(std::nullopt, root.native(), std::nullopt, true);
  if (bin && validate_agent_tools_bin(*bin, kValidatedTarget, true, lock)) return ok();
  return remove_ready_marker(root, "agent_tools_cache_invalidation_failed");
}

}  // namespace kelto::agent_tools

namespace kelto::digest_cache {

namespace {

using Entries = std::vector<std::pair<FileIdentity, agent_tools::FileDigest>>;

Guarded<Entries>& cache() {
  static Guarded<Entries> entries;
  return entries;
}

Nanoseconds nanoseconds(const struct ::timespec& time) {
  return static_cast<Nanoseconds>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity FileIdentity::of(const std::filesystem::path& path, const struct ::stat& status) {
  return FileIdentity{.modified_ns = nanoseconds(status.st_mtim),
                      .changed_ns = nanoseconds(status.st_ctim),
                      .device = static_cast<std::int64_t>(status.st_dev),
                      .inode = static_cast<std::uint64_t>(status.st_ino),
                      .size = static_cast<std::uint64_t>(status.st_size),
                      .path = path};
}

std::optional<agent_tools::FileDigest> get(const FileIdentity& identity) {
  auto entries = cache().lock("digest_cache_poisoned");
  if (!entries) return std::nullopt;
  for (const auto& [key, digest] : **entries) {
    if (key == identity) return digest;
  }
  return std::nullopt;
}

void insert(const FileIdentity& identity, const agent_tools::FileDigest& digest) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  Nanoseconds now = since_epoch.count() < 0
                     ? 0
                     : static_cast<Nanoseconds>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  // A file changed within the last moments may change again within the
  // same timestamp granularity, so its identity would not show it.
  if (identity.changed_ns > now || now - identity.changed_ns < kSettleNs) return;
  auto entries = cache().lock("digest_cache_poisoned");
  if (!entries) return;
  if ((*entries)->size() >= kCapacity) (*entries)->clear();
  for (auto& [key, held] : **entries) {
    if (key == identity) {
      held = digest;
      return;
    }
  }
  (*entries)->emplace_back(identity, digest);
}

std::size_t size() {
  auto entries = cache().lock("digest_cache_poisoned");
  return entries ? (*entries)->size() : 0;
}

}  // namespace kelto::digest_cache
