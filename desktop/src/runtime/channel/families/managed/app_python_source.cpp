#include "runtime/channel/families/managed/app_python_source.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <dirent.h>

#include "kelto_core/sha256.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_packaged_runtime/manifest.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::runtime_control::managed::app_python_source {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kFileLimit = 134'217'728;
constexpr std::uint64_t kTotalLimit = 536'870'912;
constexpr std::string_view kSystemOneModel = "norrel-flash";
constexpr std::string_view kRoleInvalid = "managed_preparation_role_invalid";
constexpr std::string_view kProbeUnavailable = "managed_engine_probe_unavailable";

auto invalid() { return fail(kSourceInvalid); }

bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

bool has_parent_step(const fs::path& path) {
  return std::ranges::any_of(path, [](const fs::path& part) { return part == ".."; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// No prefix of the path is a symbolic link, and the path is a directory.
bool plain_directory(const fs::path& path) {
  fs::path prefix;
  struct stat status {};
  for (const auto& part : path) {
    prefix /= part;
    if (::lstat(prefix.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return false;
  }
  return S_ISDIR(status.st_mode);
}

// The worker module and the engines tried for a provider and service kind.
struct WorkerRow {
  std::string_view module;
  std::vector<std::string_view> engines;
};

std::optional<WorkerRow> worker_row(std::string_view provider, ServiceKind kind) {
  if (provider == "mlx_lm_custom") return WorkerRow{"kelto.inference.managed_mlx_chat_service", {"mlx-lm"}};
  if (provider == "mlx_vlm_custom") {
    if (kind == ServiceKind::llama_system_one) return WorkerRow{"kelto.system_one.mlx_service", {"mlx-vlm"}};
    return WorkerRow{"kelto.inference.managed_mlx_vlm_service", {"mlx-vlm"}};
  }
  if (provider == "mlx_embedding_custom" && kind == ServiceKind::llama_embedding) {
    return WorkerRow{"kelto.inference.mlx_embedding_service", {"mlx-embeddinggemma2", "mlx-embedding"}};
  }
  return std::nullopt;
}

bool system_one_role(const ManagedPreparationRequest& request, std::span<const std::string> args) {
  return request.model_id == kSystemOneModel && request.provider == "mlx_vlm_custom" && !args.empty() &&
         request.purpose == "supporting" && request.context_window_tokens == 16'384 &&
         request.max_parallel_requests == 1 && std::ranges::count(args, "--managed-preparation") == 1;
}

// Measures every file of the tree: size, digest and identity, each file read
// whole under the size limits and proven unchanged while it was read.
Status measure(Source& source, Deadline deadline) {
  const auto found = KELTO_TRY(names(source.root, deadline));
  std::uint64_t total = 0;
  for (const auto& name : found) {
    if (!engine_probe::relative_path(name)) return invalid();
    const fs::path path = source.root / name;
    auto before = engine_probe::regular_metadata(path);
    if (!before) return invalid();
    const auto size = static_cast<std::uint64_t>(before->st_size);
    total += size;
    if (size > kFileLimit || total > kTotalLimit) return invalid();
    auto bytes = engine_probe::read_regular(path, kFileLimit, deadline);
    if (!bytes) return invalid();
    auto after = engine_probe::regular_metadata(path);
    if (!after || !engine_probe::same_file_identity(*before, *after)) return invalid();
    auto digest = sha256_hex(*bytes);
    if (!digest) return invalid();
    source.files.emplace(name, FileRecord{std::move(*digest), bytes->size()});
    source.identities.push_back({path, *after});
  }
  const auto again = KELTO_TRY(names(source.root, deadline));
  if (again.size() != source.files.size() ||
      !std::ranges::equal(again, source.files, {}, {}, [](const auto& entry) { return entry.first; })) {
    return invalid();
  }
  return ok();
}

bool same_records(const std::map<std::string, FileRecord>& a, const std::map<std::string, FileRecord>& b) {
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.sha256 == y.second.sha256 && x.second.size_bytes == y.second.size_bytes;
  });
}

}  // namespace

Result<SourceManifest> read_manifest(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return invalid();
  // The record reader would let a repeated file path replace the earlier
  // one; a manifest must name each file once.
  std::set<std::string_view> keys;
  for (const auto& member : value->as_object()) {
    if (!keys.insert(member.key).second) return invalid();
  }
  if (const json::Value* files = value->find("files"); files && files->is_object()) {
    std::set<std::string_view> paths;
    for (const auto& member : files->as_object()) {
      if (!paths.insert(member.key).second) return invalid();
    }
  }
  auto manifest = read_app_python_source_manifest(bytes);
  if (!manifest || manifest->schema_version != 1 || manifest->import_root != kImportRoot ||
      !engine_probe::relative_path(manifest->import_root) || manifest->files.empty() ||
      manifest->files.size() > engine_probe::kMaxEntries) {
    return invalid();
  }
  return std::move(*manifest);
}

Result<std::set<std::string>> names(const fs::path& root, Deadline deadline) {
  std::vector<fs::path> stack{root / "kelto"};
  std::set<std::string> found;
  std::size_t directories = 0;
  while (!stack.empty()) {
    const fs::path directory = std::move(stack.back());
    stack.pop_back();
    if (past(deadline) || directories == engine_probe::kMaxEntries) return invalid();
    ++directories;
    if (!plain_directory(directory)) return invalid();
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return invalid();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (!entry) {
        if (errno != 0) return invalid();
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = directory / name;
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return invalid();
      if (S_ISDIR(status.st_mode)) {
        stack.push_back(path);
        continue;
      }
      if (!engine_probe::regular_metadata(path)) return invalid();
      std::string relative = path.lexically_relative(root).generic_string();
      if (!utf8::valid(relative)) return invalid();
      std::ranges::replace(relative, '\\', '/');
      if (!engine_probe::relative_path(relative)) return invalid();
      if (found.size() == engine_probe::kMaxEntries || !found.insert(std::move(relative)).second) return invalid();
    }
  }
  if (!found.contains("kelto/__init__.py")) return invalid();
  return found;
}

Status revalidate(const Source& source, Deadline deadline) {
  for (const auto& identity : source.identities) {
    if (past(deadline)) return invalid();
    auto now = engine_probe::regular_metadata(identity.path);
    if (!now || !engine_probe::same_file_identity(*now, identity.status)) return invalid();
  }
  const auto found = KELTO_TRY(names(source.root, deadline));
  if (found.size() != source.files.size() ||
      !std::ranges::equal(found, source.files, {}, {}, [](const auto& entry) { return entry.first; })) {
    return invalid();
  }
  if (source.manifest_path) {
    auto bytes = engine_probe::read_regular(*source.manifest_path, engine_probe::kDocumentLimit, deadline);
    if (!bytes || sha256_hex(*bytes) != std::optional<std::string>(source.manifest_digest)) return invalid();
  }
  return ok();
}

Result<std::shared_ptr<AppPythonSource>> for_launch(const runtime::controller::RuntimeLaunchSpec& launch) {
  return for_launch(launch, Environment::from_process(), packaged_runtime::build_manifest_sha256());
}

Result<std::shared_ptr<AppPythonSource>> for_launch(const runtime::controller::RuntimeLaunchSpec& launch,
                                                    const Environment& desktop_environment,
                                                    std::string_view runtime_manifest_sha256) {
  const Deadline deadline = std::chrono::steady_clock::now() + 15s;
  const std::string_view variable = launch.packaged ? "KELTO_PACKAGED_RUNTIME_ROOT" : "KELTO_REPO_ROOT";
  std::optional<std::string_view> value = launch.last(variable);
  if (!value) value = desktop_environment.get(variable);
  if (!value) return fail(kSourceUnavailable);
  const fs::path base(*value);
  if (!base.is_absolute() || has_parent_step(base)) return invalid();

  auto source = std::make_shared<Source>();
  std::optional<SourceManifest> manifest;
  if (!launch.packaged) {
    source->root = base / "src";
  } else {
    // The packaged runtime is the folder the launcher script runs from.
    if (!launch.cwd) return fail(kSourceUnavailable);
    auto identity = packaged_runtime::authenticated_managed_worker_source_identity(
        *launch.cwd, packaged_runtime::kDesktopTarget, runtime_manifest_sha256);
    if (!identity) return invalid();
    source->manifest_path = base / kManifestName;
    auto bytes = engine_probe::read_regular(*source->manifest_path, engine_probe::kDocumentLimit, deadline);
    if (!bytes) return invalid();
    auto digest = sha256_hex(*bytes);
    if (!digest || *digest != lower(identity->manifest_sha256)) return invalid();
    source->manifest_digest = std::move(*digest);
    manifest = KELTO_TRY(read_manifest(*bytes));
    source->root = base / manifest->import_root;
  }
  KELTO_TRY_STATUS(measure(*source, deadline));
  if (manifest) {
    if (!same_records(source->files, manifest->files)) return invalid();
    auto status = engine_probe::regular_metadata(*source->manifest_path);
    if (!status) return invalid();
    source->identities.push_back({*source->manifest_path, *status});
  }
  KELTO_TRY_STATUS(revalidate(*source, deadline));
  return std::shared_ptr<AppPythonSource>(std::move(source));
}

Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices& services, ServiceKind kind,
                                                                         const ManagedPreparationRequest& request,
                                                                         std::string_view executable,
                                                                         std::span<const std::string> args) {
  if (kind == ServiceKind::llama_system_one && !system_one_role(request, args)) return fail(kRoleInvalid);
  auto source = std::dynamic_pointer_cast<const Source>(services.app_python_source);
  if (!source) return fail(kSourceUnavailable);
  if (!services.model_engines_directory) return fail(kProbeUnavailable);
  const auto row = worker_row(request.provider, kind);
  if (!row) return fail(kProbeUnavailable);
  if (args.size() < 2 || args[0] != "-m" || args[1] != row->module) return fail("managed_engine_request_invalid");

  const Deadline deadline = std::chrono::steady_clock::now() + 30s;
  KELTO_TRY_STATUS(revalidate(*source, deadline));
  auto engine = KELTO_TRY(engine_probe::archive_engine(*services.model_engines_directory, row->engines, request,
                                                       fs::path(executable), deadline));
  if (!source->files.contains(std::string(kBootstrap))) return fail(kSourceUnavailable);
  const std::string bootstrap = (source->root / kBootstrap).string();
  if (!utf8::valid(bootstrap)) return invalid();

  auto prepared = std::make_shared<PreparedLaunch>();
  prepared->request = request;
  prepared->engine = std::move(engine);
  prepared->source = std::move(source);
  prepared->args = {"-I", "-B", bootstrap, std::string(row->module)};
  prepared->args.insert(prepared->args.end(), args.begin() + 2, args.end());
  return std::shared_ptr<PreparedPythonLaunch>(std::move(prepared));
}

Status revalidate(const PreparedPythonLaunch& launch, const ManagedModelPreparation& preparation) {
  const auto* prepared = dynamic_cast<const PreparedLaunch*>(&launch);
  if (!prepared || !prepared->source) return fail(kSourceUnavailable);
  if (!(prepared->request == preparation.request)) return fail("managed_preparation_identity_changed");
  const Deadline deadline = std::chrono::steady_clock::now() + 15s;
  if (prepared->engine) KELTO_TRY_STATUS(engine_probe::revalidate(*prepared->engine, deadline));
  return revalidate(*prepared->source, deadline);
}

void restrict_python_loader_environment(Environment& environment) {
  static constexpr std::array<std::string_view, 13> kRemoved = {
      "PYTHONPATH",         "PYTHONHOME",           "PYTHONSTARTUP",          "PYTHONUSERBASE",
      "PYTHONINSPECT",      "LD_PRELOAD",           "LD_LIBRARY_PATH",        "LD_AUDIT",
      "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
      "DYLD_FALLBACK_FRAMEWORK_PATH"};
  for (const auto name : kRemoved) environment.remove(name);
  environment.set("PYTHONDONTWRITEBYTECODE", "1");
  environment.set("PYTHONNOUSERSITE", "1");
}

}  // namespace kelto::runtime_control::managed::app_python_source
