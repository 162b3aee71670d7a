#include "runtime/channel/families/managed/source_backend.hpp"

#include <unistd.h>

#include <system_error>

#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/channel/utility/loopback_url.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::runtime_control::managed::source_backend {

namespace {

namespace fs = std::filesystem;

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

bool exists_at(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string_view trim(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> lookup(const StringMap& env, std::string_view name) {
  auto it = env.find(std::string(name));
  if (it == env.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

Result<SourceBackendLaunchBinding> build_launch_binding(const SourceBackendAuthority& authority, SourceDigests& digests,
                                                        std::string_view session_id, std::string_view runtime_owner,
                                                        std::string_view executable, std::span<const std::string> args,
                                                        const StringMap& env, std::string_view endpoint) {
  auto url = loopback_url::parse(endpoint);
  if (!url || !url->port) return fail(kBindingInvalid);
  const std::vector<std::string> expected = {"-m",        "uvicorn",   "kelto.server.app:app", "--host",
                                             "127.0.0.1", "--port",    std::to_string(*url->port)};
  if (args.size() != expected.size()) return fail(kBindingInvalid);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (args[i] != expected[i]) return fail(kBindingInvalid);
  }
  if (lookup(env, "KELTO_RUNTIME_MODE") != std::optional<std::string_view>("source") ||
      lookup(env, "KELTO_RUNTIME_OWNER") != std::optional<std::string_view>(runtime_owner) ||
      lookup(env, "KELTO_RUNTIME_SESSION_ID") != std::optional<std::string_view>(session_id)) {
    return fail(kBindingInvalid);
  }
  for (const auto& [name, value] : env) {
    if (name.size() >= 6 && name.starts_with("PYTHON") && name != "PYTHONDONTWRITEBYTECODE" &&
        name != "PYTHONUNBUFFERED" && name != "PYTHONPATH") {
      return fail(kBindingInvalid);
    }
  }
  auto repo = lookup(env, "KELTO_REPO_ROOT");
  auto repo_root = repo ? resolved_path(fs::path(std::string(*repo))) : std::nullopt;
  auto authority_root = resolved_path(authority.repository_root);
  if (!repo_root || !authority_root || *repo_root != *authority_root) return fail(kBindingInvalid);

  if (auto python_path = lookup(env, "PYTHONPATH")) {
    std::vector<std::string_view> entries;
    std::string_view rest = *python_path;
    for (;;) {
      auto colon = rest.find(':');
      entries.push_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    auto first = resolved_path(fs::path(std::string(entries.front())));
    auto source = resolved_path(authority.source_directory);
    if (entries.front().empty() || !first || !source || *first != *source) return fail(kBindingInvalid);
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (regular_file_at(fs::path(std::string(entries[i])) / kAppModule)) return fail(kBindingInvalid);
    }
  }
  if (exists_at(authority.repository_root / kAppModule)) return fail(kBindingInvalid);
  auto module_digest = digests.source_module_binding_digest(authority.source_directory, authority.app_module);
  if (!module_digest || !constant_time_equal(*module_digest, authority.expected_module_digest)) {
    return fail(kBindingInvalid);
  }

  auto backend_executable = resolved_path(fs::path(std::string(executable)));
  if (!backend_executable) return fail(kBindingInvalid);
  auto executable_digest = digests.sha256_regular_file(*backend_executable);
  if (!executable_digest) return fail(kBindingInvalid);
  std::vector<std::string> command_line{std::string(executable)};
  command_line.insert(command_line.end(), args.begin(), args.end());
  auto arguments_digest = digests.json_digest_of_texts(command_line);
  if (!arguments_digest) return fail(kBindingInvalid);
  auto token = fresh_token(32);
  if (!token) return fail("runtime_control_entropy_unavailable");
  return SourceBackendLaunchBinding{*backend_executable, std::move(*executable_digest), std::move(*arguments_digest),
                                    std::move(*module_digest), SecretString::take(*token)};
}

Result<CurrentSourceAppFacts> current_source_app_facts(const SourceBackendAuthority& authority, SourceDigests& digests,
                                                       DevelopmentTools& tools, std::string_view bundle_identifier) {
  constexpr std::string_view kFailed = "source_app_facts_unavailable";
  if (static_cast<std::uint32_t>(::getpid()) != authority.application_pid) return fail(kFailed);
  auto running = resolved_path("/proc/self/exe");
  auto expected = resolved_path(authority.executable_path);
  if (!running || !expected || *running != *expected) return fail(kFailed);

  auto identifier = tools.run("/usr/bin/plutil", {"-extract", "CFBundleIdentifier", "raw", "-o", "-",
                                                  authority.info_plist_path.string()});
  if (!identifier || identifier->exit_status != 0 || !utf8::valid(identifier->standard_output) ||
      trim(identifier->standard_output) != bundle_identifier) {
    return fail(kFailed);
  }
  auto verified = tools.run("/usr/bin/codesign", {"--verify", "--deep", "--strict", authority.bundle_path.string()});
  if (!verified || verified->exit_status != 0) return fail(kFailed);
  auto described = tools.run("/usr/bin/codesign", {"-dv", "--verbose=4", authority.bundle_path.string()});
  if (!described || described->exit_status != 0) return fail(kFailed);

  const std::string text = runtime::controller::lossy_utf8(described->standard_output) +
                           runtime::controller::lossy_utf8(described->standard_error);
  std::vector<std::string> teams;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view{} : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("TeamIdentifier=")) continue;
    auto team = trim(line.substr(15));
    if (!team.empty() && team != "not set") teams.emplace_back(team);
  }
  if (teams.size() != 1 || text.find("Signature=adhoc") != std::string::npos) return fail(kFailed);
  if (text.find("Authority=Apple Development:") == std::string::npos &&
      text.find("Authority=Mac Development:") == std::string::npos &&
      text.find("Authority=Mac Developer:") == std::string::npos) {
    return fail(kFailed);
  }

  auto source = digests.compute_source_checkout_digest(authority.repository_root);
  if (!source) return fail(kFailed);
  auto executable_digest = digests.sha256_regular_file(authority.executable_path);
  auto info = digests.sha256_regular_file(authority.info_plist_path);
  auto code_resources = digests.sha256_regular_file(authority.code_resources_path);
  auto team = digests.sha256_bytes(teams.front());
  if (!executable_digest || !info || !code_resources || !team) return fail(kFailed);
  auto identity = digests.json_digest_of_map({{"code_resources", *code_resources},
                                              {"executable", *executable_digest},
                                              {"info", *info},
                                              {"source_digest", *source},
                                              {"team", *team}});
  if (!identity) return fail(kFailed);
  auto again = digests.compute_source_checkout_digest(authority.repository_root);
  if (!again || *again != *source) return fail(kFailed);
  return CurrentSourceAppFacts{std::move(*source), std::move(*executable_digest), std::move(*identity)};
}

}  // namespace kelto::runtime_control::managed::source_backend
