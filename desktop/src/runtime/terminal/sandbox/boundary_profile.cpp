#include "runtime/terminal/sandbox/boundary_profile.hpp"

#include <algorithm>
#include <memory>

#include "runtime/terminal/roots/roots.hpp"

namespace kelto::boundary_profile {

namespace fs = std::filesystem;
using command_boundary::ProtectedLocations;
using command_boundary::quote;

namespace {

constexpr std::string_view kHeader = "(version 1) (allow default) ";
constexpr std::string_view kGitHookProtection =
    "(deny file-write-create file-write-data file-write-mode (regex "
    "#\"/\\.git/((worktrees|modules)/[^/]+/)*hooks/[^/]+$\")) (allow file-write-create file-write-data "
    "file-write-mode (regex #\"/\\.git/((worktrees|modules)/[^/]+/)*hooks/[^/]+\\.sample$\")) ";
constexpr std::string_view kEnvironmentFiles = "(deny file-read* file-write* (regex #\"/\\.env(\\.[^/]*)?$\")) ";
constexpr std::string_view kDaemonCap =
    "(deny job-creation) (deny mach-register) (deny mach-priv-task-port) (deny mach-priv-host-port) (deny "
    "appleevent-send) (deny network-outbound (remote unix-socket)) ";
constexpr std::string_view kLookupServices[] = {"com.apple.dnssd.service", "com.apple.system.opendirectoryd.libinfo",
                                                "com.apple.system.opendirectoryd.membership"};

// Component-wise: "/a/b" lies inside "/a", "/ab" does not.
bool inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

bool strictly_inside(const fs::path& path, const fs::path& base) {
  return inside(path, base) && path.lexically_normal() != base.lexically_normal();
}

void sort_unique(std::vector<fs::path>& paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

std::string literals(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) out += " (literal \"" + quote(path) + "\")";
  return out;
}

// Proper ancestors except "/", nearest first.
std::vector<fs::path> proper_ancestors(const fs::path& path) {
  std::vector<fs::path> out;
  for (fs::path folder = path.parent_path(); folder.has_relative_path() && folder != folder.parent_path();
       folder = folder.parent_path()) {
    out.push_back(folder);
  }
  return out;
}

// The plan takes absolute, lexically normal paths without a trailing
// separator.
fs::path plan_path(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

void add(std::vector<fs::path>& list, const fs::path& path) { list.push_back(plan_path(path)); }

}  // namespace

Status within_profile_limit(std::string_view text) {
  if (text.size() > kProfileTextLimit) return fail("terminal_command_controls_unavailable");
  return ok();
}

std::string regex_escape(const fs::path& path) {
  constexpr std::string_view kSpecial = "\\.^$|?*+()[]{}#\"";
  const std::string text = command_boundary::lossy_text(path.native());
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string path_selectors(const std::vector<fs::path>& paths) {
  std::string out;
  for (const auto& path : paths) out += " (subpath \"" + quote(path) + "\")";
  return out;
}

// ---------------------------------------------------------------- writer

void ProfileWriter::writable(const fs::path& path) { add(profile_.plan.writable, path); }
void ProfileWriter::read_only(const fs::path& path) { add(profile_.plan.read_only, path); }
void ProfileWriter::hidden(const fs::path& path) { add(profile_.plan.hidden, path); }
void ProfileWriter::pinned(const fs::path& path) { add(profile_.plan.pinned, path); }

void ProfileWriter::daemon_cap(bool deny_all_lookups) {
  profile_.text += kDaemonCap;
  if (deny_all_lookups) {
    profile_.text += "(deny mach-lookup) ";
  } else {
    profile_.text += "(deny mach-lookup (require-all ";
    for (auto name : kLookupServices) {
      profile_.text += "(require-not (global-name \"";
      profile_.text += name;
      profile_.text += "\")) ";
    }
    profile_.text += ")) ";
  }
  // No Unix socket can be created at all: no daemon, session bus, display
  // or accessibility socket is reachable. Job creation and service lookups
  // have no other Linux counterpart.
  profile_.plan.seccomp.refuse_unix_sockets = true;
}

void ProfileWriter::create_deny(const std::vector<fs::path>& paths) {
  // Creation of an entry missing at launch has no mount to stand on; the
  // folders above are pinned and, outside the writable places, read-only.
  if (paths.empty()) return;
  profile_.text += "(deny file-write-create" + literals(paths) + ") ";
}

void ProfileWriter::private_cap(const std::vector<fs::path>& roots, const std::vector<Exception>& exceptions,
                                bool traversable_ancestors) {
  for (const auto& root : roots) {
    std::vector<const Exception*> within;
    for (const auto& exception : exceptions) {
      if (strictly_inside(exception.path, root)) within.push_back(&exception);
    }
    std::vector<fs::path> ways;
    if (traversable_ancestors) {
      for (const auto* exception : within) {
        for (fs::path folder = exception->path.parent_path(); inside(folder, root);
             folder = folder.parent_path()) {
          const bool in_exception = std::any_of(within.begin(), within.end(), [&](const Exception* e) {
            return inside(folder, e->path);
          });
          if (!in_exception) ways.push_back(folder);
          if (folder == folder.parent_path()) break;
        }
      }
      sort_unique(ways);
    }
    profile_.text += "(deny file-read* file-write* (require-all (subpath \"" + quote(root) + "\") ";
    for (const auto* exception : within) profile_.text += "(require-not (subpath \"" + quote(exception->path) + "\")) ";
    for (const auto& way : ways) profile_.text += "(require-not (literal \"" + quote(way) + "\")) ";
    profile_.text += ")) ";
    if (!ways.empty()) profile_.text += "(deny file-read-data file-read-xattr file-write*" + literals(ways) + ") ";
    const auto above = proper_ancestors(root);
    if (!above.empty()) profile_.text += "(deny file-write-unlink" + literals(above) + ") ";

    // An empty folder over the root, the exceptions bound back inside it.
    hidden(root);
    for (const auto* exception : within) {
      if (exception->access == Access::write) {
        writable(exception->path);
      } else {
        read_only(exception->path);
      }
    }
    for (const auto& folder : above) pinned(folder);
  }
}

void ProfileWriter::protected_cap(const ProtectedLocations& places) {
  if (!places.hidden.empty()) profile_.text += "(deny file-read* file-write*" + path_selectors(places.hidden) + ") ";
  if (!places.write_protected.empty()) {
    profile_.text += "(deny file-read* file-write*" + path_selectors(places.write_protected) + ") ";
  }
  profile_.text += kEnvironmentFiles;
  for (const auto& socket : places.daemon_sockets) {
    profile_.text += "(deny network-outbound (remote unix-socket (subpath \"" + quote(socket) + "\"))) ";
  }
  for (const auto& folder : places.pinned_folders) {
    profile_.text += "(deny file-write-unlink (literal \"" + quote(folder) + "\")) ";
  }
  const auto pins = macos_parent_pins(places);
  if (!pins.empty()) profile_.text += "(deny file-write-unlink" + literals(pins) + ") ";
  std::vector<fs::path> create = pins;
  create.insert(create.end(), places.hidden.begin(), places.hidden.end());
  create.insert(create.end(), places.write_protected.begin(), places.write_protected.end());
  sort_unique(create);
  create_deny(create);

  for (const auto& path : places.hidden) hidden(path);
  for (const auto& path : entries_.environment_files) hidden(path);
  for (const auto& path : places.write_protected) {
    const bool project = std::find(places.project_write_protected.begin(), places.project_write_protected.end(),
                                   path) != places.project_write_protected.end();
    if (project) {
      read_only(path);
    } else {
      hidden(path);
    }
  }
  for (const auto& path : pins) pinned(path);
  profile_.plan.seccomp.refuse_unix_sockets = true;
}

void ProfileWriter::hazard_rules(const writable_root_scan::ScanOutcome& outcome) {
  profile_.text += writable_root_scan::hazard_rules(outcome);
  const auto hazards = outcome.effective_hazards();
  if (hazards.size() > writable_root_scan::kMaxHazardRules) return;
  for (const auto& hazard : hazards) {
    switch (hazard.kind) {
      case writable_root_scan::HazardKind::named_pipe:
        // A read-only mount does not stop writes into a pipe; only an
        // empty file in its place does.
        hidden(hazard.path);
        break;
      case writable_root_scan::HazardKind::socket:
      case writable_root_scan::HazardKind::mount_point:
      case writable_root_scan::HazardKind::shared_file:
      case writable_root_scan::HazardKind::device:
        read_only(hazard.path);
        break;
    }
  }
}

void ProfileWriter::git_hook_protection() {
  profile_.text += kGitHookProtection;
  for (const auto& folder : entries_.git_hook_folders) read_only(folder);
}

void ProfileWriter::deny_file_link() {
  profile_.text += "(deny file-link) ";
  profile_.plan.seccomp.refuse_hard_links = true;
}

void ProfileWriter::write_fence(const std::optional<fs::path>& workspace, const std::vector<fs::path>& reach,
                                const fs::path& private_directory) {
  profile_.text += "(deny file-write* (require-all ";
  if (workspace) profile_.text += "(require-not (subpath \"" + quote(*workspace) + "\")) ";
  for (const auto& path : reach) profile_.text += "(require-not (subpath \"" + quote(path) + "\")) ";
  profile_.text += "(require-not (subpath \"" + quote(private_directory) +
                   "\")) (require-not (subpath \"/private/tmp\")) (require-not (subpath \"/private/var/folders\")) "
                   "(require-not (literal \"/dev/null\")) (require-not (literal \"/dev/zero\")) (require-not "
                   "(literal \"/dev/ptmx\")) (require-not (regex #\"^/dev/(tty|ttys|fd/|std)\")))) ";
  if (workspace) writable(*workspace);
  for (const auto& path : reach) writable(path);
  writable(private_directory);
  // The shared temporary folders of the fence; the devices it allows are
  // in every sandbox.
  writable("/tmp");
}

SandboxProfile ProfileWriter::finish() && {
  auto& plan = profile_.plan;
  for (auto* list : {&plan.system_paths, &plan.writable, &plan.read_only, &plan.pinned, &plan.hidden}) {
    sort_unique(*list);
  }
  if (plan.root == platform::SandboxRoot::empty) {
    // In a root built from nothing, a pin or a hiding place outside every
    // granted place would only bring an empty folder into view.
    auto granted = [&](const fs::path& path) {
      for (const auto* list : {&plan.system_paths, &plan.writable, &plan.read_only}) {
        if (std::any_of(list->begin(), list->end(), [&](const fs::path& base) { return inside(path, base); })) {
          return true;
        }
      }
      return false;
    };
    std::erase_if(plan.pinned, [&](const fs::path& path) { return !granted(path); });
    std::erase_if(plan.hidden, [&](const fs::path& path) { return !granted(path); });
  }
  return std::move(profile_);
}

// ---------------------------------------------------------------- text only

std::string macos_create_deny(const std::vector<fs::path>& paths) {
  ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.create_deny(paths);
  return writer.text();
}

std::string macos_daemon_cap(bool deny_all_lookups) {
  ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.daemon_cap(deny_all_lookups);
  return writer.text();
}

std::vector<fs::path> macos_parent_pins(const ProtectedLocations& places) {
  std::vector<fs::path> out = places.parent_pins;
  out.insert(out.end(), places.pinned_folders.begin(), places.pinned_folders.end());
  sort_unique(out);
  return out;
}

std::string macos_private_cap(const std::vector<fs::path>& roots, const std::vector<fs::path>& exceptions,
                              bool traversable_ancestors) {
  std::vector<Exception> reachable;
  for (const auto& path : exceptions) reachable.push_back({path, Access::write});
  ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.private_cap(roots, reachable, traversable_ancestors);
  return writer.text();
}

std::string macos_protected_cap(const ProtectedLocations& places) {
  ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.protected_cap(places);
  return writer.text();
}

Result<std::string> macos_code_tool_protected_rules(const Environment& env) {
  auto home = KELTO_TRY(environment::host_home_path(env));
  return macos_protected_cap(ProtectedLocations::current(home, env));
}

// ---------------------------------------------------------------- boundary

SandboxProfile macos_boundary_profile_with_reach(const BoundaryInputs& in) {
  const bool inside_boundary = in.boundary == AgentBoundary::inside;
  const bool secrets = in.boundary == AgentBoundary::secrets;
  ProfileWriter writer(platform::SandboxRoot::read_only_host);
  if (!inside_boundary) {
    // Everything the person may change, less what the rules below take away.
    writer.writable("/");
  }
  if (!secrets) {
    std::vector<fs::path> roots;
    if (in.workspace) roots.push_back(*in.workspace);
    roots.insert(roots.end(), in.reach.begin(), in.reach.end());
    if (in.home) roots.push_back(*in.home);
    writer.launch_entries(writable_root_scan::find_pattern_entries(roots));
  }
  writer.raw(kHeader);
  if (!secrets) writer.git_hook_protection();
  if (inside_boundary) writer.write_fence(in.workspace, in.reach, in.private_directory);
  if (inside_boundary && in.workspace) {
    auto outcome = std::make_shared<const writable_root_scan::ScanOutcome>(
        writable_root_scan::scan_with_mount_points(*in.workspace, {}));
    writable_root_scan::record_launch_scan(in.private_directory, outcome);
    writer.hazard_rules(*outcome);
  }
  if (!secrets) {
    writer.deny_file_link();
    writer.protected_cap(in.places);
  }
  if (!in.places.private_roots.empty()) {
    std::vector<Exception> exceptions{{in.private_directory, Access::write}};
    if (in.workspace) exceptions.push_back({*in.workspace, Access::write});
    for (const auto& path : in.places.readable_roots) exceptions.push_back({path, Access::read});
    writer.private_cap(in.places.private_roots, exceptions, false);
    for (const auto& root : in.places.private_roots) {
      writer.raw("(deny file-write-unlink (regex #\"^" + regex_escape(root) + "$\")) ");
    }
  }
  if (const auto selectors = path_selectors(in.places.readable_roots); !selectors.empty()) {
    writer.raw("(deny file-write*" + selectors + ") ");
    for (const auto& path : in.places.readable_roots) writer.read_only(path);
  }
  writer.daemon_cap(false);
  return std::move(writer).finish();
}

}  // namespace kelto::boundary_profile
