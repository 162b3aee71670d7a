#include "runtime/terminal/sandbox/boundary.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "kelto_core/files.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"

namespace kelto::command_boundary {

namespace fs = std::filesystem;

const std::string_view kBuiltInPolicyText = R"json({
  "schema_version": 1,
  "ordinary_profile": "kelto-command-ordinary",
  "secrets_profile": "kelto-command-secrets",
  "home_hidden": [
    ".ssh", ".aws", ".gnupg", ".azure", ".kube", ".docker", ".password-store", ".config/gcloud",
    ".config/gh", ".netrc", ".npmrc", ".pypirc", ".git-credentials", "Library/Keychains",
    ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".bashrc", ".bash_profile", ".bash_login",
    ".profile", ".config/fish", "Library/LaunchAgents", ".config/autostart",
    ".config/systemd/user"
  ],
  "home_write_protected": [".gitconfig", ".config/git", ".agents/skills", ".claude/skills"],
  "skill_parent_folders": [".agents", ".claude"],
  "environment_glob": ".env{,.*}"
}
)json";

namespace {

struct PolicyRecord {
  std::uint32_t schema_version = 0;
  std::string ordinary_profile;
  std::string secrets_profile;
  std::vector<std::string> home_hidden;
  std::vector<std::string> home_write_protected;
  std::vector<std::string> skill_parent_folders;
  std::string environment_glob;
  static constexpr auto keys = json::keys(
      json::required("schema_version", &PolicyRecord::schema_version),
      json::required("ordinary_profile", &PolicyRecord::ordinary_profile),
      json::required("secrets_profile", &PolicyRecord::secrets_profile),
      json::required("home_hidden", &PolicyRecord::home_hidden),
      json::required("home_write_protected", &PolicyRecord::home_write_protected),
      json::required("skill_parent_folders", &PolicyRecord::skill_parent_folders),
      json::required("environment_glob", &PolicyRecord::environment_glob));
};

// A git pointer or commondir file is a line of text; anything bigger is not
// one and is left unread.
constexpr std::size_t kGitFileLimit = 64 * 1024;

std::optional<fs::path> absolute_value(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return fs::path(std::string(*value));
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Component-wise prefix test, so "/home/a" is not inside "/home/ab".
bool starts_with_path(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty() && std::next(b) == base.end()) return true;  // trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

void sort_unique(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// How many bytes of `text` from `at` form the longest start of a well-formed
// sequence (at least one): that many bytes become one replacement character.
std::size_t maximal_subpart(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t used = 1;
  for (std::size_t k = 0; k < need && at + used < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[at + used]);
    if (c < low || c > high) break;
    ++used;
    low = 0x80;
    high = 0xBF;
  }
  return used;
}

}  // namespace

std::string lossy_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    const std::size_t used = maximal_subpart(bytes, i);
    const std::size_t whole = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (used == whole) {
      out.append(bytes.substr(i, used));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += used;
  }
  return out;
}

std::string quote(const fs::path& path) {
  const std::string text = lossy_text(path.native());
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

Result<CommandBoundaryPolicy> parse_command_boundary_policy(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json_type_invalid");
  auto record = json::read<PolicyRecord>(*parsed);
  if (!record) return fail(record.error());
  return CommandBoundaryPolicy{.schema_version = record->schema_version,
                               .ordinary_profile = std::move(record->ordinary_profile),
                               .secrets_profile = std::move(record->secrets_profile),
                               .home_hidden = std::move(record->home_hidden),
                               .home_write_protected = std::move(record->home_write_protected),
                               .skill_parent_folders = std::move(record->skill_parent_folders),
                               .environment_glob = std::move(record->environment_glob)};
}

const CommandBoundaryPolicy& command_boundary_policy() {
  // A function-local static: concurrent first callers wait for the one parse.
  static const CommandBoundaryPolicy policy = [] {
    auto parsed = parse_command_boundary_policy(kBuiltInPolicyText);
    if (!parsed) {
      std::fputs("native command-boundary policy must be valid\n", stderr);
      std::abort();
    }
    if (parsed->schema_version != 1) {
      std::fputs("native command-boundary policy schema version must be 1\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return policy;
}

std::vector<fs::path> canonical_sorted(std::vector<fs::path> paths) {
  for (auto& path : paths) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (!ec) path = std::move(resolved);
  }
  sort_unique(paths);
  return paths;
}

ProtectedLocations ProtectedLocations::current(const fs::path& home, const Environment& env) {
  const auto& policy = command_boundary_policy();
  ProtectedLocations out;

  for (auto name : {"KELTO_DATA_ROOT", "KELTO_HOME", "KELTO_APP_STATE_DIR"}) {
    if (auto value = absolute_value(env, name)) out.private_roots.push_back(*value);
  }
  for (auto entry : {".kelto", ".kelto-dev", "Library/Application Support/KELTO",
                     "Library/Application Support/KELTO Dev"}) {
    out.private_roots.push_back(home / entry);
  }
  out.private_roots = canonical_sorted(std::move(out.private_roots));

  auto pin_parents = [&](const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      const fs::path target = home / entry;
      for (fs::path folder = target.parent_path(); starts_with_path(folder, home);
           folder = folder.parent_path()) {
        out.parent_pins.push_back(folder);
        if (!folder.has_relative_path() || folder.parent_path() == folder) break;
      }
    }
  };
  pin_parents(policy.home_hidden);
  pin_parents(policy.home_write_protected);
  sort_unique(out.parent_pins);

  for (const auto& entry : policy.home_hidden) out.hidden.push_back(home / entry);
  for (const auto& entry : policy.home_write_protected) out.write_protected.push_back(home / entry);
  for (const auto& entry : policy.skill_parent_folders) {
    if (exists_following_links(home / entry)) out.pinned_folders.push_back(home / entry);
  }

  const auto runtime_dir = absolute_value(env, "XDG_RUNTIME_DIR");
  for (auto entry : {".docker/run", ".colima", ".orbstack/run", ".rd/docker.sock"}) {
    out.daemon_sockets.push_back(home / entry);
  }
  out.daemon_sockets.emplace_back("/var/run/docker.sock");
  out.daemon_sockets.emplace_back("/run/docker.sock");
  if (auto agent = absolute_value(env, "SSH_AUTH_SOCK")) out.daemon_sockets.push_back(*agent);
  if (auto docker = env.get("DOCKER_HOST"); docker && docker->starts_with("unix://")) {
    const std::string_view rest = docker->substr(7);
    if (!rest.empty() && rest.front() == '/') out.daemon_sockets.emplace_back(std::string(rest));
  }
  if (runtime_dir) {
    for (auto entry : {"docker.sock", "podman", "gnupg"}) out.daemon_sockets.push_back(*runtime_dir / entry);
  }
  out.daemon_sockets = canonical_sorted(std::move(out.daemon_sockets));
  return out;
}

void ProtectedLocations::add_project(const ProjectProtection& project) {
  write_protected.insert(write_protected.end(), project.protected_paths.begin(), project.protected_paths.end());
  project_write_protected.insert(project_write_protected.end(), project.protected_paths.begin(),
                                 project.protected_paths.end());
  pinned_folders.insert(pinned_folders.end(), project.pinned_paths.begin(), project.pinned_paths.end());
}

std::optional<std::string> gitdir_pointer(std::string_view file_text) {
  std::string_view line = file_text.substr(0, file_text.find('\n'));
  if (line.ends_with('\r') && file_text.size() > line.size()) line.remove_suffix(1);
  if (line.size() < 7 || !line.starts_with("gitdir:")) return std::nullopt;
  return std::string(trim(line.substr(7)));
}

ProjectProtection project_protection(const fs::path& workspace) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec) root = workspace;

  std::optional<fs::path> git_entry;
  for (fs::path folder = root;; folder = folder.parent_path()) {
    struct stat st {};
    if (::lstat((folder / ".git").c_str(), &st) == 0) {
      git_entry = folder / ".git";
      break;
    }
    if (!folder.has_relative_path() || folder.parent_path() == folder) break;
  }

  std::vector<fs::path> git_folders;
  bool pointer_file = false;
  if (git_entry) {
    struct stat st {};
    const bool followed = ::stat(git_entry->c_str(), &st) == 0;
    if (followed && S_ISDIR(st.st_mode)) {
      git_folders.push_back(*git_entry);
    } else {
      pointer_file = followed && S_ISREG(st.st_mode);
      auto text = files::read_bounded(*git_entry, kGitFileLimit);
      if (auto target = text ? gitdir_pointer(*text) : std::nullopt) {
        const fs::path base = git_entry->has_parent_path() ? git_entry->parent_path() : workspace;
        const fs::path worktree = base / *target;
        if (auto common = files::read_bounded(worktree / "commondir", kGitFileLimit)) {
          git_folders.push_back(worktree / std::string(trim(*common)));
        }
        git_folders.push_back(worktree);
      }
    }
    git_folders = canonical_sorted(std::move(git_folders));
  }

  ProjectProtection out;
  for (const auto& folder : git_folders) {
    for (auto name : {"hooks", "config", "config.worktree", "commondir"}) {
      out.protected_paths.push_back(folder / name);
    }
  }
  if (pointer_file) out.protected_paths.push_back(*git_entry);
  out.protected_paths.push_back(workspace / ".agents/skills");
  out.protected_paths.push_back(workspace / ".claude/skills");

  out.pinned_paths = git_folders;
  if (git_entry) out.pinned_paths.push_back(*git_entry);
  for (const auto& entry : command_boundary_policy().skill_parent_folders) {
    if (exists_following_links(workspace / entry)) out.pinned_paths.push_back(workspace / entry);
  }
  return out;
}

}  // namespace kelto::command_boundary
