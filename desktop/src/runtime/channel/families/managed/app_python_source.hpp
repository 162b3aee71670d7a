#pragma once

// The application's Python worker sources and the qualification of a
// preparation's Python launch: every installed file checked before a
// preparation worker starts, and again right before each use.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/engine_probe.hpp"
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/channel/families/managed/records.hpp"

namespace kelto::runtime_control::managed::app_python_source {

using engine_probe::Deadline;

inline constexpr std::string_view kSourceUnavailable = "managed_worker_source_unavailable";
inline constexpr std::string_view kSourceInvalid = "managed_worker_source_invalid";
inline constexpr std::string_view kManifestName = "managed-worker-sources.json";
inline constexpr std::string_view kImportRoot = "lib/python3.12/site-packages";
inline constexpr std::string_view kBootstrap = "kelto/inference/managed_worker_bootstrap.py";

// The verified worker sources, shared by the services table and every
// prepared launch; never changed once built.
class Source final : public AppPythonSource {
 public:
  std::filesystem::path root;
  // "kelto/..." to size and digest, as measured on disk.
  std::map<std::string, FileRecord> files;
  // Every source file, and in a packaged build the manifest as well.
  std::vector<engine_probe::FileIdentity> identities;
  std::optional<std::filesystem::path> manifest_path;
  std::string manifest_digest;
};

// A preparation launch qualified for its role: what it was qualified for and
// what was proven on disk, re-checked before spawn and before each message.
class PreparedLaunch final : public PreparedPythonLaunch {
 public:
  ManagedPreparationRequest request;
  std::optional<engine_probe::VerifiedEngineInventory> engine;
  std::shared_ptr<const Source> source;
  std::vector<std::string> args;

  [[nodiscard]] const std::vector<std::string>* arguments() const noexcept override { return &args; }
};

// From the launch description; the root variable is looked up in the
// launch's environment list, then in the desktop's own environment, and a
// packaged root is believed only through the manifest digest the packaged
// runtime manifest (checked against the desktop's built-in digest) names.
[[nodiscard]] Result<std::shared_ptr<AppPythonSource>> for_launch(const runtime::controller::RuntimeLaunchSpec& launch);
[[nodiscard]] Result<std::shared_ptr<AppPythonSource>> for_launch(const runtime::controller::RuntimeLaunchSpec& launch,
                                                                  const Environment& desktop_environment,
                                                                  std::string_view runtime_manifest_sha256);
// The bytes of a worker source manifest as its record: one object, no key
// repeated, schema 1, 1 to 65536 files and the one import root.
[[nodiscard]] Result<SourceManifest> read_manifest(std::string_view bytes);
// The "kelto/..." paths of the regular files under `root`/kelto.
[[nodiscard]] Result<std::set<std::string>> names(const std::filesystem::path& root, Deadline deadline);
// Nothing recorded changed, appeared or went away.
[[nodiscard]] Status revalidate(const Source& source, Deadline deadline);

[[nodiscard]] Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(
    ManagedServices& services, ServiceKind kind, const ManagedPreparationRequest& request, std::string_view executable,
    std::span<const std::string> args);
[[nodiscard]] Status revalidate(const PreparedPythonLaunch& launch, const ManagedModelPreparation& preparation);
void restrict_python_loader_environment(Environment& environment);

}  // namespace kelto::runtime_control::managed::app_python_source
