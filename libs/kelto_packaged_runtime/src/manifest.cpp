#include "kelto_packaged_runtime/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "kelto_core/record.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::packaged_runtime {

namespace {

constexpr std::size_t kManifestLimit = 16384;
constexpr std::uint64_t kFileLimit = 1ull << 30;
constexpr std::size_t kBlock = 1 << 20;
constexpr std::uint64_t kNodeBinaryLimit = 167772160;

constexpr std::string_view kManifestInvalid = "packaged_runtime_manifest_invalid";
constexpr std::string_view kManifestUnavailable = "packaged_runtime_manifest_unavailable";
constexpr std::string_view kDigestMismatch = "packaged_runtime_manifest_digest_mismatch";

// The records as the manifest file spells them.
struct NodeRecord {
  std::string binary_sha256;
  std::uint64_t binary_size = 0;
  static constexpr auto keys = json::keys(json::required("binary_sha256", &NodeRecord::binary_sha256),
                                          json::required("binary_size", &NodeRecord::binary_size));
};
struct DigestRecord {
  std::string manifest_sha256;
  static constexpr auto keys =
      json::keys(json::required("manifest_sha256", &DigestRecord::manifest_sha256));
};
struct ManifestRecord {
  std::uint64_t schema_version = 0;
  std::string target;
  std::string build_id;
  std::string launcher_path;
  std::string launcher_sha256;
  std::string runtime_path;
  std::string runtime_sha256;
  std::optional<NodeRecord> node_runtime;
  std::optional<DigestRecord> script_cells;
  std::optional<DigestRecord> managed_worker_sources;
  static constexpr auto keys = json::keys(
      json::required("schema_version", &ManifestRecord::schema_version),
      json::required("target", &ManifestRecord::target),
      json::required("build_id", &ManifestRecord::build_id),
      json::required("launcher_path", &ManifestRecord::launcher_path),
      json::required("launcher_sha256", &ManifestRecord::launcher_sha256),
      json::required("runtime_path", &ManifestRecord::runtime_path),
      json::required("runtime_sha256", &ManifestRecord::runtime_sha256),
      json::nullable("node_runtime", &ManifestRecord::node_runtime),
      json::nullable("script_cells", &ManifestRecord::script_cells),
      json::nullable("managed_worker_sources", &ManifestRecord::managed_worker_sources));
};

bool is_hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool valid_build_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == '_';
         });
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::starts_with_ignoring_ascii_case(a, b);
}

// Opens a path only when it is a regular file itself (no link followed).
enum class Entry { ok, missing, not_regular };
Entry classify(const std::filesystem::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) return Entry::missing;
  if (!S_ISREG(st.st_mode)) return Entry::not_regular;
  return Entry::ok;
}

// The macOS bundle carries one manifest per architecture side by side.
std::string manifest_name(std::string_view target) {
  return target.starts_with("macos-") ? "manifest." + std::string(target) + ".json" : "manifest.json";
}

struct Layout {
  std::string launcher;
  std::string runtime;
};
Layout layout_for(std::string_view target) {
  if (target.starts_with("macos-")) {
    return {"bootstrap/launch_kelto.sh",
            target == "macos-aarch64" ? "bootstrap/payloads/arm64/kelto-core-runtime.tar.gz"
                                      : "bootstrap/payloads/x86_64/kelto-core-runtime.tar.gz"};
  }
  if (target == "windows-x86_64-msvc") {
    return {"bootstrap/launch_kelto.cmd", "bootstrap/kelto-core-runtime.tar.gz"};
  }
  return {"bootstrap/launch_kelto.sh", "bootstrap/kelto-core-runtime.tar.gz"};
}

std::filesystem::path inside_bootstrap(const std::filesystem::path& bootstrap,
                                       std::string_view manifest_path) {
  return bootstrap / std::string(manifest_path.substr(std::string_view("bootstrap/").size()));
}

}  // namespace

bool supported_target(std::string_view target) {
  return target == "macos-aarch64" || target == "macos-x86_64" || target == "linux-x86_64-gnu" ||
         target == "linux-aarch64-gnu" || target == "windows-x86_64-msvc";
}

Result<PackagedRuntimeManifest> read_manifest(const std::filesystem::path& bootstrap,
                                              std::string_view target,
                                              std::optional<std::string_view> expected_digest) {
  auto path = bootstrap / manifest_name(target);
  struct stat st {};
  switch (classify(path, st)) {
    case Entry::missing: return fail(kManifestUnavailable);
    case Entry::not_regular: return fail(kManifestInvalid);
    case Entry::ok: break;
  }
  std::string bytes;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(kManifestUnavailable);
    bytes.resize(kManifestLimit + 1);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(kManifestUnavailable);
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    if (done > kManifestLimit) return fail(kManifestUnavailable);
    bytes.resize(done);
  }
  if (expected_digest) {
    if (!is_hex64(*expected_digest)) return fail(kDigestMismatch);
    Sha256 digest;
    if (!digest.ready() || !digest.update(bytes.data(), bytes.size())) return fail(kDigestMismatch);
    auto actual = digest.finish();
    if (!actual || !equal_ignoring_ascii_case(*actual, *expected_digest)) return fail(kDigestMismatch);
  }
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return fail(kManifestInvalid);
  // The nested identities are objects; the record reader's positional
  // array form is not part of this file's format.
  for (auto key : {"node_runtime", "script_cells", "managed_worker_sources"}) {
    const auto* nested = parsed->find(key);
    if (nested != nullptr && !nested->is_null() && !nested->is_object()) return fail(kManifestInvalid);
  }
  auto record = json::read<ManifestRecord>(*parsed);
  if (!record) return fail(kManifestInvalid);
  if (record->schema_version != 1 || record->target != target || !valid_build_id(record->build_id) ||
      !is_hex64(record->launcher_sha256) || !is_hex64(record->runtime_sha256)) {
    return fail(kManifestInvalid);
  }
  PackagedRuntimeManifest manifest{record->schema_version, record->target,          record->build_id,
                                   record->launcher_path,  record->launcher_sha256, record->runtime_path,
                                   record->runtime_sha256, std::nullopt,            std::nullopt,
                                   std::nullopt};
  if (record->node_runtime) {
    const auto& node = *record->node_runtime;
    if (!is_hex64(node.binary_sha256) || node.binary_size < 1 || node.binary_size > kNodeBinaryLimit) {
      return fail(kManifestInvalid);
    }
    manifest.node_runtime = PackagedNodeRuntimeIdentity{node.binary_sha256, node.binary_size};
  }
  if (record->script_cells) {
    if (!is_hex64(record->script_cells->manifest_sha256)) return fail(kManifestInvalid);
    manifest.script_cells = PackagedScriptCellsIdentity{record->script_cells->manifest_sha256};
  }
  if (record->managed_worker_sources) {
    if (!is_hex64(record->managed_worker_sources->manifest_sha256)) return fail(kManifestInvalid);
    manifest.managed_worker_sources =
        PackagedManagedWorkerSourceIdentity{record->managed_worker_sources->manifest_sha256};
  }
  return manifest;
}

Status verify_regular_file(const std::filesystem::path& path, std::string_view expected_digest,
                           std::string_view label) {
  auto code = [&](std::string_view suffix) { return fail(std::string(label) + std::string(suffix)); };
  struct stat st {};
  switch (classify(path, st)) {
    case Entry::missing: return code("_missing");
    case Entry::not_regular: return code("_invalid");
    case Entry::ok: break;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kFileLimit) return code("_too_large");
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return code("_unavailable");
  Sha256 digest;
  if (!digest.ready()) return code("_unavailable");
  std::vector<char> block(kBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code("_unavailable");
    if (n == 0) break;
    if (!digest.update(block.data(), static_cast<std::size_t>(n))) return code("_unavailable");
  }
  auto actual = digest.finish();
  if (!actual || !equal_ignoring_ascii_case(*actual, expected_digest)) return code("_digest_mismatch");
  return ok();
}

Result<VerifiedPackagedRuntime> verify_packaged_runtime_with_manifest_digest(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest) {
  auto manifest = KELTO_TRY(read_manifest(bootstrap, target, expected_digest));
  auto layout = layout_for(target);
  if (manifest.launcher_path != layout.launcher || manifest.runtime_path != layout.runtime) {
    return fail("packaged_runtime_manifest_path_invalid");
  }
  auto launcher = inside_bootstrap(bootstrap, manifest.launcher_path);
  auto archive = inside_bootstrap(bootstrap, manifest.runtime_path);
  KELTO_TRY_STATUS(verify_regular_file(launcher, manifest.launcher_sha256, "packaged_runtime_launcher"));
  KELTO_TRY_STATUS(verify_regular_file(archive, manifest.runtime_sha256, "packaged_runtime_archive"));
  return VerifiedPackagedRuntime{manifest.target, manifest.build_id, manifest.runtime_sha256, launcher,
                                 archive};
}

Result<PackagedNodeRuntimeIdentity> authenticated_node_runtime_identity(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest) {
  if (!target.starts_with("macos-") || !supported_target(target)) {
    return fail("packaged_runtime_target_unsupported");
  }
  auto manifest = KELTO_TRY(read_manifest(bootstrap, target, expected_digest));
  if (!manifest.node_runtime) return fail("packaged_node_identity_missing");
  return *manifest.node_runtime;
}

Result<PackagedScriptCellsIdentity> authenticated_script_runtime_identity(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest) {
  if (!supported_target(target)) return fail("packaged_runtime_target_unsupported");
  auto manifest = KELTO_TRY(read_manifest(bootstrap, target, expected_digest));
  if (!manifest.script_cells) return fail("packaged_script_identity_missing");
  return *manifest.script_cells;
}

Result<PackagedManagedWorkerSourceIdentity> authenticated_managed_worker_source_identity(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest) {
  if (!supported_target(target)) return fail("packaged_runtime_target_unsupported");
  auto manifest = KELTO_TRY(read_manifest(bootstrap, target, expected_digest));
  if (!manifest.managed_worker_sources) return fail("packaged_managed_worker_identity_missing");
  return *manifest.managed_worker_sources;
}

}  // namespace kelto::packaged_runtime
