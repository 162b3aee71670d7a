#include "runtime/code_intelligence/environment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "runtime/code_intelligence/code_error.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"

namespace kelto::code_intelligence::environment {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPathLimit = 4096;
constexpr std::size_t kArgsLimit = 64;
constexpr std::size_t kEnvLimit = 96;
constexpr std::size_t kEnvValueLimit = 16384;
constexpr std::size_t kIdentifierLimit = 256;
constexpr int kCreateAttempts = 16;

std::atomic<std::uint64_t> session_sequence{0};

std::optional<fs::path> absolute_variable(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty()) return std::nullopt;
  fs::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// The first of the desktop's data root and home that is set and absolute.
std::optional<fs::path> data_or_home(const Environment& env) {
  if (auto data = absolute_variable(env, "KELTO_DATA_ROOT")) return data;
  return absolute_variable(env, "KELTO_HOME");
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

Status invalid() { return fail(code::kRequestInvalid); }

}  // namespace

bool free_of_controls(std::string_view text) noexcept {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 32 || byte == 127;
  });
}

std::optional<fs::path> managed_code_intelligence_cache_root(const Environment& env) {
  if (auto cache = absolute_variable(env, "KELTO_CACHE_ROOT")) return *cache / "code-intelligence";
  if (auto base = data_or_home(env)) return *base / "cache" / "code-intelligence";
  return std::nullopt;
}

Result<std::optional<fs::path>> managed_component_root_with_cache_root(const StartRequest& request,
                                                                       const std::optional<fs::path>& cache_root) {
  auto entry = request.env.find(std::string(kComponentRootVariable));
  if (entry == request.env.end()) return std::optional<fs::path>{};
  const fs::path given(entry->second);
  std::error_code ec;
  if (!given.is_absolute() || fs::is_symlink(fs::symlink_status(given, ec)) || !is_folder(given) ||
      command_boundary::lossy_text(entry->second).size() > kEnvValueLimit) {
    return fail(code::kRequestInvalid);
  }
  if (!cache_root) return fail(code::kRequestInvalid);
  auto cache = resolved(*cache_root);
  if (!cache) return fail(code::kRequestInvalid);
  auto components = resolved(*cache / "components");
  auto root = resolved(given);
  if (!components || !root || root->parent_path() != *components) return fail(code::kRequestInvalid);
  return std::optional<fs::path>(*root);
}

Status validate_start_request(const StartRequest& request, const Environment& env) {
  const auto cache_root = managed_code_intelligence_cache_root(env);
  const auto& id = request.code_session_id;
  if (id.empty() || id.size() > kIdentifierLimit || !free_of_controls(id)) return invalid();
  const auto& exe = request.executable;
  if (exe.empty() || exe.size() > kPathLimit || !free_of_controls(exe) || !fs::path(exe).is_absolute() ||
      !is_file(exe)) {
    return invalid();
  }
  if (request.args.size() > kArgsLimit) return invalid();
  for (const auto& arg : request.args) {
    if (arg.size() > kPathLimit || !free_of_controls(arg)) return invalid();
  }
  const auto& cwd = request.cwd;
  if (cwd.empty() || cwd.size() > kPathLimit || !fs::path(cwd).is_absolute() || !is_folder(cwd)) return invalid();
  if (request.env.size() > kEnvLimit) return invalid();
  for (const auto& [key, value] : request.env) {
    if (key != kComponentRootVariable && key != kServerVariable) return invalid();
    if (!free_of_controls(key) || !free_of_controls(value) || value.size() > kEnvValueLimit) return invalid();
  }
  auto component = KELTO_TRY(managed_component_root_with_cache_root(request, cache_root));
  if (!component) return ok();
  // A managed server runs only what its component folder holds.
  auto inside = [&](const std::string& path) {
    auto target = resolved(path);
    return target && command_boundary::path_inside(*target, *component) && is_file(*target);
  };
  if (!inside(exe)) return invalid();
  for (const auto& arg : request.args) {
    if (fs::path(arg).is_absolute() && !inside(arg)) return invalid();
  }
  return ok();
}

fs::path session_base_folder(const Environment& env) {
  if (auto base = data_or_home(env)) return *base / "tmp" / "code-intelligence-sessions";
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "kelto-code-intelligence-sessions";
}

Status set_owner_only_permissions(const fs::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return fail(code::kServerStartFailed);
  return ok();
}

Result<ChildEnvironment> ChildEnvironment::create(const Environment& env) {
  const auto base = session_base_folder(env);
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec || !is_folder(base)) return fail(code::kServerStartFailed);
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    const auto name = std::to_string(::getpid()) + "-" + std::to_string(nanos) + "-" +
                      std::to_string(session_sequence.fetch_add(1));
    const fs::path root = base / name;
    if (::mkdir(root.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(code::kServerStartFailed);
    }
    ChildEnvironment child{.root = root, .home = root / "home", .tmp = root / "tmp"};
    KELTO_TRY_STATUS(set_owner_only_permissions(root));
    for (const auto& folder : {child.home, child.tmp}) {
      if (::mkdir(folder.c_str(), 0700) != 0) return fail(code::kServerStartFailed);
      KELTO_TRY_STATUS(set_owner_only_permissions(folder));
    }
    return child;
  }
  return fail(code::kServerStartFailed);
}

void ChildEnvironment::cleanup() const {
  std::error_code ec;
  fs::remove_all(root, ec);
}

std::string fixed_search_path() {
  std::vector<std::string> present;
  for (const char* folder : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    if (is_folder(folder)) present.emplace_back(folder);
  }
  std::sort(present.begin(), present.end());
  present.erase(std::unique(present.begin(), present.end()), present.end());
  std::string out;
  for (const auto& folder : present) {
    if (!out.empty()) out += ':';
    out += folder;
  }
  return out;
}

Environment configure_child_environment(const StartRequest& request, const ChildEnvironment& child) {
  Environment env;
  env.set("PATH", fixed_search_path());
  const auto home = command_boundary::lossy_text(child.home.native());
  const auto tmp = command_boundary::lossy_text(child.tmp.native());
  env.set("HOME", home);
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) env.set(name, tmp);
  env.set("LANG", "C.UTF-8");
  env.set("LC_ALL", "C.UTF-8");
  env.set("TERM", "dumb");
  env.set("TZ", "UTC");
  if (auto server = request.env.find(std::string(kServerVariable)); server != request.env.end()) {
    env.set(kServerVariable, server->second);
  }
  return env;
}

}  // namespace kelto::code_intelligence::environment
