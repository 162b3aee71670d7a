#include "runtime/controller/runtime_launch.hpp"

#include "kelto_core/utf8.hpp"
#include "kelto_session_supervisor/session_supervisor.hpp"

namespace kelto::runtime::controller {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (auto decoded = utf8::decode(bytes, i)) {
      out.append(bytes.substr(i, decoded->length));
      i += decoded->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

Result<RuntimeLaunchSpec> RuntimeLaunchSpec::packaged_script(const std::filesystem::path& script,
                                                             std::string session_id) {
  if (script.empty()) return fail("packaged_runtime_launcher_missing");
  RuntimeLaunchSpec spec;
  spec.program = "/bin/sh";
  spec.args.push_back(path_text(script));
  spec.session_id = std::move(session_id);
  if (script.has_parent_path()) spec.cwd = script.parent_path();
  spec.packaged = true;
  return spec;
}

void RuntimeLaunchSpec::bind_data_root(const std::filesystem::path& root) {
  std::erase_if(env, [](const auto& pair) {
    return pair.first == "KELTO_HOME" || pair.first == "KELTO_DATA_ROOT";
  });
  std::string text = path_text(root);
  env.emplace_back("KELTO_HOME", text);
  env.emplace_back("KELTO_DATA_ROOT", text);
}

platform::SpawnOptions RuntimeLaunchSpec::command(const Environment& desktop_env) const {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  options.working_directory = cwd;
  options.stdin_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::inherit;
  options.new_process_group = true;

  Environment child = desktop_env;
  child.set("KELTO_RUNTIME_OWNER", kRuntimeOwnerLabel);
  child.set("KELTO_NATIVE_RUNTIME_PROCESS_GROUP", "1");
  child.set("KELTO_RUNTIME_MODE", packaged ? "packaged" : "source");
  child.set("KELTO_RUNTIME_SESSION_ID", session_id);
  child.set("KELTO_APP_VERSION", kAppVersion);
  child.set("KELTO_RUNTIME_PROTOCOL_VERSION", kRuntimeProtocolVersion);
  // The desktop's own standard output may belong to a protocol; the runtime
  // must not write into it then.
  auto protocol_stdout = desktop_env.get("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT");
  if (protocol_stdout && *protocol_stdout == "1") {
    options.stdout_mode = platform::Stdio::null;
    child.remove("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT");
  } else {
    options.stdout_mode = platform::Stdio::inherit;
  }
  if (packaged) {
    child.set("KELTO_PACKAGED_RUNTIME_SESSION_ID", session_id);
    child.set("KELTO_PACKAGED_APP", "1");
  }
  for (const auto& [name, value] : env) child.set(name, value);
  child.set("PYTHONDONTWRITEBYTECODE", "1");
  options.environment = std::move(child);
  return options;
}

std::optional<std::string_view> RuntimeLaunchSpec::first(std::string_view name) const {
  for (const auto& [key, value] : env) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> RuntimeLaunchSpec::last(std::string_view name) const {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->first == name) return std::string_view(it->second);
  }
  return std::nullopt;
}

std::optional<std::string_view> RuntimeLaunchSpec::first_of(
    std::initializer_list<std::string_view> names) const {
  for (const auto& [key, value] : env) {
    for (auto name : names) {
      if (key == name) return std::string_view(value);
    }
  }
  return std::nullopt;
}

Result<std::string> generated_session_id(const Environment& desktop_env, bool packaged) {
  namespace ss = session_supervisor;
  std::error_code ec;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(ec);
  auto from = [&](std::initializer_list<std::string_view> names) {
    for (auto name : names) {
      if (auto value = desktop_env.get(name)) return std::filesystem::path(std::string(*value));
    }
    return temporary;
  };
  auto mode = packaged ? ss::RuntimeMode::packaged : ss::RuntimeMode::source;
  // Nothing is written under the roots; only the identifier is kept.
  auto supervisor = KELTO_TRY(ss::SessionSupervisor::create(
      mode, ss::RuntimeRoots{from({"KELTO_APP_STATE_DIR"}), from({"KELTO_DATA_ROOT", "KELTO_HOME"})}));
  auto identity = KELTO_TRY(ss::SessionIdentity::parse(mode, supervisor.session_id()));
  return identity.text();
}

}  // namespace kelto::runtime::controller
