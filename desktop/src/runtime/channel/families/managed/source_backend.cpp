#include "runtime/channel/families/managed/source_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_platform/process.hpp"
#include "runtime/channel/utility/loopback_url.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::runtime_control::managed::source_backend {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kToolUnavailable = "development_tool_unavailable";
constexpr std::size_t kMaxToolOutput = 1 << 20;
constexpr auto kToolDeadline = std::chrono::seconds(30);

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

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

class ProcessTools final : public DevelopmentTools {
 public:
  Result<ToolOutput> run(const fs::path& program, const std::vector<std::string>& args) override {
    platform::SpawnOptions options;
    options.program = program;
    options.args = args;
    options.environment.set("PATH", "/usr/bin:/bin");
    options.stdin_mode = platform::Stdio::null;
    options.stdout_mode = platform::Stdio::pipe;
    options.stderr_mode = platform::Stdio::pipe;
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) return fail(kToolUnavailable);
    auto child = platform::spawn(options);
    if (!child) return fail(kToolUnavailable);
    ToolOutput output;
    const auto deadline = std::chrono::steady_clock::now() + kToolDeadline;
    std::array<UniqueFd*, 2> streams = {&child->stdout_pipe, &child->stderr_pipe};
    std::array<std::string*, 2> sinks = {&output.standard_output, &output.standard_error};
    bool overflow = false;
    while (streams[0]->valid() || streams[1]->valid()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2];
      nfds_t count = 0;
      std::array<int, 2> which{};
      for (int i = 0; i < 2; ++i) {
        if (streams[i]->valid()) {
          which[count] = i;
          fds[count++] = pollfd{streams[i]->get(), POLLIN, 0};
        }
      }
      if (::poll(fds, count, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      for (nfds_t k = 0; k < count; ++k) {
        if (fds[k].revents == 0) continue;
        char buffer[4096];
        ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
        if (n <= 0) {
          streams[which[k]]->reset();
        } else if (sinks[which[k]]->size() + static_cast<std::size_t>(n) > kMaxToolOutput) {
          overflow = true;
          streams[which[k]]->reset();
        } else {
          sinks[which[k]]->append(buffer, static_cast<std::size_t>(n));
        }
      }
    }
    int status = 0;
    if (streams[0]->valid() || streams[1]->valid() || overflow) ::kill(child->pid, SIGKILL);
    while (::waitpid(child->pid, &status, 0) < 0) {
      if (errno != EINTR) return fail(kToolUnavailable);
    }
    if (overflow) return fail(kToolUnavailable);
    output.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
  }
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

Result<std::string> sha256_text(std::string_view bytes) {
  auto digest = sha256_hex(bytes);
  if (!digest) return fail(kDigestInvalid);
  return std::move(*digest);
}

// The digest of a record's compact JSON text with sorted keys and every
// character from U+0080 up written as a \u escape.
template <class T>
Result<std::string> json_digest(const T& record) {
  auto text = json::write_canonical(record, json::SortedWriteOptions{.escape_from = 0x80});
  if (!text) return std::unexpected(text.error());
  return sha256_text(*text);
}

struct ModuleBindingRecord {
  std::uint64_t device{};
  std::uint64_t inode{};
  std::uint64_t owner{};
  std::string sha256;
  std::string source_root;

  static constexpr auto keys = json::keys(json::required("device", &ModuleBindingRecord::device),
                                          json::required("inode", &ModuleBindingRecord::inode),
                                          json::required("owner", &ModuleBindingRecord::owner),
                                          json::required("sha256", &ModuleBindingRecord::sha256),
                                          json::required("source_root", &ModuleBindingRecord::source_root));
};

}  // namespace

Result<std::string> sha256_regular_file(const fs::path& path) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return fail(kDigestInvalid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(kDigestInvalid);
  // The file opened must be the one looked at, not one put in its place.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0 || !same_file_state(before, opened)) return fail(kDigestInvalid);
  Sha256 digest;
  std::vector<char> buffer(65536);
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(kDigestInvalid);
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  struct stat after{};
  if (::lstat(path.c_str(), &after) != 0 || !same_file_state(before, after)) return fail(kDigestInvalid);
  auto text = digest.finish();
  if (!text) return fail(kDigestInvalid);
  return std::move(*text);
}

Result<std::string> source_module_binding_digest(const fs::path& source_directory, const fs::path& module) {
  auto canonical_source = resolved_path(source_directory);
  auto canonical_module = resolved_path(module);
  if (!canonical_source || !canonical_module || *canonical_module != *canonical_source / kAppModule) {
    return fail(kDigestInvalid);
  }
  struct stat facts{};
  if (::lstat(module.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return fail(kDigestInvalid);
  auto contents = KELTO_TRY(sha256_regular_file(module));
  auto source_root = KELTO_TRY(sha256_text(canonical_source->native()));
  return json_digest(ModuleBindingRecord{facts.st_dev, facts.st_ino, facts.st_uid, std::move(contents),
                                         std::move(source_root)});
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

  auto source = digests.compute_source_checkout_digest(authority.checkout_root);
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
  auto again = digests.compute_source_checkout_digest(authority.checkout_root);
  if (!again || *again != *source) return fail(kFailed);
  return CurrentSourceAppFacts{std::move(*source), std::move(*executable_digest), std::move(*identity)};
}

std::shared_ptr<DevelopmentTools> process_development_tools() {
  static const auto tools = std::make_shared<ProcessTools>();
  return tools;
}

}  // namespace kelto::runtime_control::managed::source_backend
