#pragma once

// Which script cell engine the runtime may run. At each runtime launch the
// owner finds the engine folder and pins the desktop's own executable; a
// packaged build also ties the engine to the digest pinned into this
// desktop, through the authenticated packaged runtime manifest. For each
// admission request the owner re-checks the desktop's image, verifies the
// engine's manifest and binary once (later requests compare their status
// only) and answers the admission record naming both executables with
// their digests. A source build has no pinned engine digest and never
// admits an engine.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/controller/runtime_launch.hpp"
#include "runtime/script_runtime_admission/engine_manifest.hpp"
#include "runtime/script_runtime_admission/image_identity.hpp"

namespace kelto::script_runtime_admission {

// The packaged runtime platform whose manifest names the engine.
inline constexpr std::string_view kRuntimePlatform = "linux-x86_64-gnu";
inline constexpr std::string_view kContractVersion = "kelto_script_runtime_admission_v1";
inline constexpr std::string_view kEngineFolder = "script-cells";
inline constexpr std::string_view kEngineBinary = "kelto-script-cells";

struct EngineIdentity {
  ImageIdentity binary;
  ImageIdentity manifest;
};

// What every owner of this desktop is made with.
struct AdmissionSettings {
  // The desktop's own executable; read from the kernel when absent.
  std::optional<std::filesystem::path> native_executable;
  // Searched for the roots after the launch's own environment; the
  // process environment at the time of the launch when absent.
  std::optional<Environment> desktop_environment;
  // The pinned SHA-256 of the packaged runtime manifest and of the engine's
  // manifest (64 lower-case hexadecimal characters each).
  std::string runtime_manifest_sha256;
  std::string engine_manifest_sha256;
  std::string app_identifier;
  std::string development_app_identifier;
  // Where a source checkout builds the engine, under the repository root.
  std::filesystem::path development_engine_output = "build/script-cells";
  std::optional<pid_t> native_pid;

  // This build's settings: the pinned digests compiled into the desktop.
  [[nodiscard]] static AdmissionSettings built(std::string app_identifier,
                                               std::string development_app_identifier);
};

// The engine-manifest digest this desktop was built with.
[[nodiscard]] std::string_view pinned_engine_manifest_sha256();

class ScriptRuntimeOwner final : public runtime_control::ScriptRuntimeOwner {
 public:
  [[nodiscard]] static Result<std::shared_ptr<ScriptRuntimeOwner>> for_launch(
      const runtime::controller::RuntimeLaunchSpec& spec, const AdmissionSettings& settings);

  Result<runtime_control::ScriptRuntimeAdmission> read(std::uint32_t backend_pid) override;

  [[nodiscard]] const std::filesystem::path& engine_root() const { return engine_root_; }

 private:
  ScriptRuntimeOwner() = default;

  std::string application_session_id_;
  std::filesystem::path engine_root_;
  ImageIdentity native_;
  std::optional<std::string> expected_manifest_sha256_;
  std::uint32_t native_pid_ = 0;
  bool packaged_ = false;
  std::string app_identifier_;
  Guarded<std::optional<EngineIdentity>> engine_;
};

// The session's admitter: one owner per configured launch.
class EngineAdmitter final : public runtime_control::ScriptRuntimeAdmitter {
 public:
  explicit EngineAdmitter(AdmissionSettings settings) : settings_(std::move(settings)) {}
  Result<std::shared_ptr<runtime_control::ScriptRuntimeOwner>> admit(
      const runtime::controller::RuntimeLaunchSpec& spec) override;

 private:
  AdmissionSettings settings_;
};

}  // namespace kelto::script_runtime_admission
