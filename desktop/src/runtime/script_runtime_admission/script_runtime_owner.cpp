#include "runtime/script_runtime_admission/script_runtime_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "kelto_packaged_runtime/manifest.hpp"

namespace kelto::script_runtime_admission {

namespace fs = std::filesystem;

namespace {

Result<fs::path> own_executable(const AdmissionSettings& settings) {
  if (settings.native_executable) return *settings.native_executable;
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return fail(kNativeUnavailable);
  return path;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, _] = std::ranges::mismatch(folder, path);
  return end == folder.end();
}

}  // namespace

AdmissionSettings AdmissionSettings::built(std::string app_identifier, std::string development_app_identifier) {
  AdmissionSettings settings;
  settings.runtime_manifest_sha256 = std::string(packaged_runtime::build_manifest_sha256());
  settings.engine_manifest_sha256 = std::string(pinned_engine_manifest_sha256());
  settings.app_identifier = std::move(app_identifier);
  settings.development_app_identifier = std::move(development_app_identifier);
  return settings;
}

Result<std::shared_ptr<ScriptRuntimeOwner>> ScriptRuntimeOwner::for_launch(
    const runtime::controller::RuntimeLaunchSpec& spec, const AdmissionSettings& settings) {
  const fs::path executable = KELTO_TRY(own_executable(settings));

  const std::string_view variable = spec.packaged ? "KELTO_PACKAGED_RUNTIME_ROOT" : "KELTO_REPO_ROOT";
  const Environment process_environment =
      settings.desktop_environment ? Environment() : Environment::from_process();
  const Environment& desktop = settings.desktop_environment ? *settings.desktop_environment : process_environment;
  std::optional<std::string_view> root_text = spec.first(variable);
  if (!root_text) root_text = desktop.get(variable);
  if (!root_text) return fail(kUnavailable);
  const fs::path root(*root_text);
  if (!root.is_absolute()) return fail(kPathInvalid);

  std::shared_ptr<ScriptRuntimeOwner> owner(new ScriptRuntimeOwner());
  owner->packaged_ = spec.packaged;
  if (spec.packaged) {
    owner->engine_root_ = root / kEngineFolder;
    // The launcher runs from the packaged runtime's own folder, which holds
    // the runtime manifest.
    if (!spec.cwd) return fail(kUnavailable);
    auto identity = packaged_runtime::authenticated_script_runtime_identity(
        *spec.cwd, kRuntimePlatform, settings.runtime_manifest_sha256);
    if (!identity) return fail(kManifestInvalid);
    if (!lower_hex_digest(settings.engine_manifest_sha256) ||
        identity->manifest_sha256 != settings.engine_manifest_sha256) {
      return fail(kIdentityChanged);
    }
    owner->expected_manifest_sha256_ = settings.engine_manifest_sha256;
    owner->app_identifier_ = settings.app_identifier;
  } else {
    owner->engine_root_ = root / settings.development_engine_output / kEngineTarget;
    std::error_code error;
    const fs::path output = fs::canonical(owner->engine_root_.parent_path().parent_path(), error);
    if (error) return fail(kPathInvalid);
    const fs::path canonical_executable = KELTO_TRY(canonical_image_path(executable));
    if (!inside(canonical_executable, output)) return fail(kPathInvalid);
    owner->app_identifier_ = settings.development_app_identifier;
  }

  owner->application_session_id_ = spec.session_id;
  const pid_t pid = settings.native_pid.value_or(::getpid());
  if (pid < 2 || owner->application_session_id_.empty() || !owner->engine_root_.is_absolute()) {
    return fail(kPathInvalid);
  }
  owner->native_pid_ = static_cast<std::uint32_t>(pid);
  auto native = ImageIdentity::read(executable, kExecutableLimit);
  if (!native) return fail(kNativeUnavailable);
  owner->native_ = std::move(*native);
  return owner;
}

Result<runtime_control::ScriptRuntimeAdmission> ScriptRuntimeOwner::read(std::uint32_t backend_pid) {
  if (backend_pid < 2) return fail(kBackendUnavailable);
  KELTO_TRY_STATUS(native_.revalidate());
  auto engine = KELTO_TRY(engine_.lock(kUnavailable));
  if (*engine) {
    if (!(*engine)->manifest.revalidate() || !(*engine)->binary.revalidate()) return fail(kIdentityChanged);
  } else {
    // A source build has no reference to hold its engine against.
    if (!expected_manifest_sha256_) return fail(kUnavailable);
    std::error_code error;
    if (!fs::exists(engine_root_, error)) return fail(kUnavailable);
    ImageIdentity manifest = KELTO_TRY(ImageIdentity::read(engine_root_ / "manifest.json", kManifestLimit));
    if (manifest.sha256 != *expected_manifest_sha256_) return fail(kIdentityChanged);
    const EngineManifest parsed = KELTO_TRY(EngineManifest::parse(manifest.content));
    ImageIdentity binary = KELTO_TRY(ImageIdentity::read(engine_root_ / "bin" / kEngineBinary, kExecutableLimit));
    if ((binary.metadata.mode & 0111) == 0) return fail(kPathInvalid);
    if (binary.sha256 != parsed.binary_sha256) return fail(kIdentityChanged);
    *engine = EngineIdentity{std::move(binary), std::move(manifest)};
  }
  const EngineIdentity& held = **engine;
  return runtime_control::ScriptRuntimeAdmission{
      .contract_version = std::string(kContractVersion),
      .application_session_id = application_session_id_,
      .runtime_mode = packaged_ ? "packaged" : "source",
      .app_identifier = app_identifier_,
      .native_pid = native_pid_,
      .native_executable = native_.path.native(),
      .native_executable_sha256 = native_.sha256,
      .backend_pid = backend_pid,
      .engine_executable = held.binary.path.native(),
      .engine_sha256 = held.binary.sha256,
  };
}

Result<std::shared_ptr<runtime_control::ScriptRuntimeOwner>> EngineAdmitter::admit(
    const runtime::controller::RuntimeLaunchSpec& spec) {
  return KELTO_TRY(ScriptRuntimeOwner::for_launch(spec, settings_));
}

}  // namespace kelto::script_runtime_admission
