#pragma once

// Whether the runtime files shipped in the application's "bootstrap" folder
// are the ones this build was made with: the manifest file is checked
// against a SHA-256 compiled into the desktop, and only then are the
// digests, sizes and paths it lists trusted. Stateless; every call blocks
// its caller (hashing a runtime archive of up to 1 GiB takes a while).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::packaged_runtime {

// The target every caller in the desktop passes.
inline constexpr std::string_view kDesktopTarget = "macos-aarch64";

struct PackagedNodeRuntimeIdentity {
  std::string binary_sha256;
  std::uint64_t binary_size = 0;
};

struct PackagedScriptCellsIdentity {
  std::string manifest_sha256;
};

struct PackagedManagedWorkerSourceIdentity {
  std::string manifest_sha256;
};

struct PackagedRuntimeManifest {
  std::uint64_t schema_version = 0;
  std::string target;
  std::string build_id;
  std::string launcher_path;
  std::string launcher_sha256;
  std::string runtime_path;
  std::string runtime_sha256;
  std::optional<PackagedNodeRuntimeIdentity> node_runtime;
  std::optional<PackagedScriptCellsIdentity> script_cells;
  std::optional<PackagedManagedWorkerSourceIdentity> managed_worker_sources;
};

struct VerifiedPackagedRuntime {
  std::string target;
  std::string build_id;
  std::string runtime_sha256;  // as written in the manifest
  std::filesystem::path launcher_file;
  std::filesystem::path archive_file;
};

// The expected SHA-256 of the manifest file, fixed when the desktop is built
// (64 hexadecimal characters). Nothing at run time can change it.
[[nodiscard]] std::string_view build_manifest_sha256();

[[nodiscard]] bool supported_target(std::string_view target);

[[nodiscard]] Result<PackagedRuntimeManifest> read_manifest(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::optional<std::string_view> expected_digest);

// label + "_missing", "_invalid", "_too_large", "_unavailable" or
// "_digest_mismatch".
[[nodiscard]] Status verify_regular_file(const std::filesystem::path& path,
                                         std::string_view expected_digest, std::string_view label);

[[nodiscard]] Result<VerifiedPackagedRuntime> verify_packaged_runtime_with_manifest_digest(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest);

[[nodiscard]] Result<PackagedNodeRuntimeIdentity> authenticated_node_runtime_identity(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest);
[[nodiscard]] Result<PackagedScriptCellsIdentity> authenticated_script_runtime_identity(
    const std::filesystem::path& bootstrap, std::string_view target,
    std::string_view expected_digest);
[[nodiscard]] Result<PackagedManagedWorkerSourceIdentity>
authenticated_managed_worker_source_identity(const std::filesystem::path& bootstrap,
                                             std::string_view target,
                                             std::string_view expected_digest);

}  // namespace kelto::packaged_runtime
