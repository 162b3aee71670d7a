#include "runtime/channel/bridge/widget_binding.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/channel/utility/loopback_url.hpp"
#include "runtime/channel/families/managed/source_backend.hpp"

namespace kelto::runtime_control {

namespace fs = std::filesystem;
namespace rc = runtime::controller;
namespace source_backend = managed::source_backend;

namespace {

std::unexpected<Reason> refused() { return fail(kWidgetBackendUnavailable); }

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto result = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return result;
}

bool executable_regular_file(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool has_parent_reference(const fs::path& path) {
  return std::any_of(path.begin(), path.end(), [](const fs::path& part) { return part == ".."; });
}

bool lies_under(const fs::path& path, const fs::path& root) {
  auto mismatch = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return mismatch.first == root.end();
}

// The deepest ancestor that exists, canonicalised, with the missing names
// appended again in order.
std::optional<fs::path> resolve_through_existing_ancestor(const fs::path& path) {
  std::vector<fs::path> missing;
  fs::path current = path.lexically_normal();
  while (true) {
    std::error_code ec;
    if (fs::exists(current, ec)) {
      auto resolved = canonical_path(current);
      if (!resolved) return std::nullopt;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) *resolved /= *it;
      return resolved;
    }
    if (!current.has_relative_path()) return std::nullopt;
    auto name = current.filename();
    if (name.empty()) {
      current = current.parent_path();
      continue;
    }
    missing.push_back(name);
    current = current.parent_path();
  }
}

// A bare program name found in PATH (absolute entries only), or the absolute
// path as given; any other relative path is refused.
std::optional<fs::path> locate_interpreter(const std::string& program,
                                           const std::optional<std::string>& search_path) {
  fs::path given(program);
  if (given.is_absolute()) return given;
  if (program.empty() || program.find('/') != std::string::npos) return std::nullopt;
  if (!search_path) return std::nullopt;
  std::string_view rest = *search_path;
  while (true) {
    const auto colon = rest.find(':');
    fs::path directory(std::string(rest.substr(0, colon)));
    if (directory.is_absolute()) {
      fs::path candidate = directory / given;
      if (executable_regular_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

struct BackendUrl {
  std::uint16_t port = 0;
};

// A URL of the form http://127.0.0.1:PORT with an explicit port other than
// 0, path "/" (or none), no user, password, query or fragment.
std::optional<BackendUrl> loopback_backend_url(std::string_view text) {
  auto url = loopback_url::parse(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || url->has_username ||
      url->has_password || url->path != "/" || url->query || url->fragment || !url->port ||
      *url->port == 0) {
    return std::nullopt;
  }
  return BackendUrl{*url->port};
}

}  // namespace

namespace widget_binding {

std::optional<std::string> native_setting(const rc::RuntimeLaunchSpec& spec, const Environment& desktop_env,
                                          std::string_view name) {
  std::optional<std::string> value;
  if (auto launch = spec.last(name)) {
    value = std::string(*launch);
  } else if (auto desktop = desktop_env.get(name)) {
    value = std::string(*desktop);
  }
  if (!value || value->empty() || !utf8::valid(*value)) return std::nullopt;
  return value;
}

Status validate_handoff(std::string_view endpoint, std::string_view token) {
  auto address = loopback_url::parse_socket_address(endpoint);
  if (!address || !loopback_url::is_loopback(*address) || address->port == 0) return refused();
  if (token.size() < 32 || token.size() > 256) return refused();
  const bool charset = std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  if (!charset) return refused();
  return ok();
}

}  // namespace widget_binding

Result<std::shared_ptr<WidgetBackendBinding>> WidgetBackendBinding::for_launch(
    const rc::RuntimeLaunchSpec& spec, const Environment& desktop_env) {
  if (spec.session_id.empty()) return refused();
  std::shared_ptr<WidgetBackendBinding> binding(new WidgetBackendBinding());
  binding->session_id_ = spec.session_id;
  binding->packaged_ = spec.packaged;
  const auto setting = [&](std::string_view name) {
    return widget_binding::native_setting(spec, desktop_env, name);
  };

  if (spec.packaged) {
    auto root_text = setting("KELTO_PACKAGED_RUNTIME_ROOT");
    if (!root_text) return refused();
    fs::path root(*root_text);
    if (!root.is_absolute() || has_parent_reference(root)) return refused();
    auto resolved = resolve_through_existing_ancestor(root);
    if (!resolved) return refused();
    binding->interpreter_ = *resolved / "bin" / "python3";
    binding->module_directory_ = *resolved / "lib" / "python3.12" / "site-packages";
    binding->root_ = std::move(*resolved);
  } else {
    auto repo = setting("KELTO_REPO_ROOT");
    if (!repo) return refused();
    auto root = canonical_path(*repo);
    if (!root) return refused();
    fs::path module = *root / "src";
    if (canonical_path(module) != module) return refused();
    auto interpreter = locate_interpreter(spec.program, setting("PATH"));
    if (!interpreter || !executable_regular_file(*interpreter)) return refused();
    binding->interpreter_ = std::move(*interpreter);
    binding->module_directory_ = std::move(module);
  }

  if (auto url = setting("KELTO_BACKEND_URL")) {
    auto parsed = loopback_backend_url(*url);
    if (!parsed) return refused();
    binding->backend_port_ = parsed->port;
  }
  for (auto name : kLoaderVariables) {
    if (auto value = setting(name)) binding->loader_variables_.emplace(std::string(name), std::move(*value));
  }
  if (!spec.packaged) {
    auto files = KELTO_TRY(binding->capture_files());
    auto slot = KELTO_TRY(binding->recipient_files_.lock(kWidgetBackendUnavailable));
    *slot = std::move(files);
  }
  return binding;
}

Result<RecipientFiles> WidgetBackendBinding::capture_files() const {
  auto interpreter = canonical_path(interpreter_);
  if (!interpreter) return refused();
  if (canonical_path(module_directory_) != module_directory_) return refused();
  if (root_) {
    if (canonical_path(*root_) != *root_ || !lies_under(*interpreter, *root_)) return refused();
  }
  RecipientFiles files;
  auto interpreter_digest = source_backend::sha256_regular_file(*interpreter);
  if (!interpreter_digest) return refused();
  auto module_digest =
      source_backend::source_module_binding_digest(module_directory_, module_directory_ / source_backend::kAppModule);
  if (!module_digest) return refused();
  files.interpreter_sha256 = std::move(*interpreter_digest);
  files.module_binding_digest = std::move(*module_digest);
  files.interpreter = std::move(*interpreter);
  return files;
}

std::optional<RecipientFiles> WidgetBackendBinding::recipient_files() const {
  auto slot = recipient_files_.lock(kWidgetBackendUnavailable);
  if (!slot) return std::nullopt;
  return **slot;
}

Result<fs::path> WidgetBackendBinding::validate_recipient(const fs::path& executable,
                                                          const std::vector<std::string>& args,
                                                          const std::map<std::string, std::string>& env,
                                                          std::string_view backend_url) const {
  // The URL, the executable and where it lives. Every refusal has the same
  // code, so the order of these checks shows nowhere.
  const auto url = loopback_backend_url(backend_url);
  if (!url || (backend_port_ && url->port != *backend_port_)) return refused();
  if (!executable.is_absolute()) return refused();
  auto running = canonical_path(executable);
  auto expected = canonical_path(interpreter_);
  if (!running || !expected || *running != *expected) return refused();

  // Exactly the backend's command line.
  const std::vector<std::string> expected_args = {
      "-m", "uvicorn", "kelto.server.app:app", "--host", "127.0.0.1", "--port", std::to_string(url->port)};
  if (args != expected_args) return refused();

  // Launched by this desktop for this session and mode.
  const auto value_of = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return std::string_view(it->second);
  };
  if (value_of("KELTO_RUNTIME_MODE") != std::string_view(packaged_ ? "packaged" : "source") ||
      value_of("KELTO_RUNTIME_OWNER") != rc::kRuntimeOwnerLabel ||
      value_of("KELTO_RUNTIME_SESSION_ID") != std::string_view(session_id_)) {
    return refused();
  }

  // No interpreter or loader variable beyond what the launch had.
  for (const auto& [name, value] : env) {
    const std::string upper = text::ascii_upper(name);
    if (upper.starts_with("PYTHON")) {
      if (name == "PYTHONUNBUFFERED" || name == "PYTHONDONTWRITEBYTECODE") continue;
      if (name != "PYTHONPATH") return refused();
      if (value.empty() || value.find(':') != std::string::npos) return refused();
      if (canonical_path(value) != module_directory_) return refused();
    } else if (upper.starts_with("LD_") || upper.starts_with("DYLD_")) {
      auto launch = loader_variables_.find(name);
      if (launch == loader_variables_.end() || launch->second != value) return refused();
    }
  }

  // The same files as recorded (a packaged backend is pinned here).
  auto files = KELTO_TRY(capture_files());
  auto slot = KELTO_TRY(recipient_files_.lock(kWidgetBackendUnavailable));
  if (!*slot) {
    *slot = std::move(files);
  } else if (**slot != files) {
    return refused();
  }
  return module_directory_;
}

}  // namespace kelto::runtime_control
