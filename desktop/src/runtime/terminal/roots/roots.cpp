#include "runtime/terminal/roots/roots.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace kelto::environment {

namespace {

namespace fs = std::filesystem;

std::optional<std::string_view> non_empty(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<fs::path> absolute_value(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(std::string(*value));
}

// lstat: a link standing where the entry should be is not the entry.
std::optional<struct stat> entry_status(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_folder(const fs::path& path) {
  auto st = entry_status(path);
  return st && S_ISDIR(st->st_mode);
}

bool is_regular(const fs::path& path) {
  auto st = entry_status(path);
  return st && S_ISREG(st->st_mode);
}

bool is_executable_file(const fs::path& path) {
  auto st = entry_status(path);
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

std::optional<fs::path> canonical_form(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

Result<fs::path> host_home_path(const Environment& env) {
  auto home = absolute_value(env, "HOME");
  if (!home) return fail("terminal_home_unavailable");
  auto resolved = canonical_form(*home);
  std::error_code ec;
  if (!resolved || !fs::is_directory(*resolved, ec)) return fail("terminal_home_unavailable");
  return *resolved;
}

fs::path managed_terminal_temp_root(const Environment& env) {
  for (auto name : {kDataRootVariable, kHomeRootVariable}) {
    if (auto root = absolute_value(env, name)) return *root / "tmp" / "terminal-sessions";
  }
  auto temp = absolute_value(env, "TMPDIR").value_or(fs::path("/tmp"));
  return temp / "kelto-terminal-sessions";
}

bool is_packaged_app(const Environment& env) { return env.get(kPackagedAppVariable) == "1"; }

std::optional<fs::path> packaged_terminal_runtime_root(std::optional<std::string_view> runtime_root,
                                                       std::optional<std::string_view> data_root,
                                                       bool packaged) {
  if (auto root = non_empty(runtime_root)) return fs::path(std::string(*root));
  if (!packaged) return std::nullopt;
  auto data = non_empty(data_root);
  if (!data) return std::nullopt;
  return fs::path(std::string(*data)) / "runtime" / "desktop-release" /
         std::string(kRuntimeVersionFolder) / std::string(kRuntimeProcessorFolder);
}

std::optional<fs::path> packaged_terminal_runtime_root(const Environment& env) {
  return packaged_terminal_runtime_root(env.get(kPackagedRuntimeRootVariable),
                                        env.get(kPackagedDataRootVariable), is_packaged_app(env));
}

std::optional<fs::path> agent_tools_bin_path_from_values(std::optional<std::string_view> agent_tools_root,
                                                         std::optional<std::string_view> runtime_root,
                                                         std::optional<std::string_view> data_root,
                                                         bool packaged) {
  fs::path root;
  if (auto value = non_empty(agent_tools_root)) {
    root = fs::path(std::string(*value));
  } else if (auto runtime = packaged_terminal_runtime_root(runtime_root, data_root, packaged)) {
    root = *runtime / "agent-tools";
  } else {
    return std::nullopt;
  }
  if (!root.is_absolute()) return std::nullopt;
  const fs::path bin = root / "bin";
  const fs::path rg = bin / "rg";
  const fs::path licenses = root / "licenses" / "ripgrep";
  const bool layout = is_folder(root) && is_folder(bin) && is_executable_file(rg) &&
                      is_regular(root / "manifest.json") && is_folder(root / "licenses") &&
                      is_folder(licenses) && is_regular(licenses / "COPYING") &&
                      is_regular(licenses / "LICENSE-MIT") && is_regular(licenses / "UNLICENSE");
  if (!layout) return std::nullopt;
  // A folder above the root swapped for a link would still pass the entry
  // checks; the canonical forms must still nest exactly.
  auto canonical_root = canonical_form(root);
  auto canonical_bin = canonical_form(bin);
  auto canonical_rg = canonical_form(rg);
  if (!canonical_root || !canonical_bin || !canonical_rg) return std::nullopt;
  if (canonical_bin->parent_path() != *canonical_root ||
      canonical_rg->parent_path().parent_path() != *canonical_root) {
    return std::nullopt;
  }
  return bin;
}

std::optional<fs::path> agent_tools_bin_path(const Environment& env) {
  return agent_tools_bin_path_from_values(env.get(kAgentToolsRootVariable),
                                          env.get(kPackagedRuntimeRootVariable),
                                          env.get(kPackagedDataRootVariable), is_packaged_app(env));
}

}  // namespace kelto::environment
