#include "runtime/terminal/sandbox/writable_root_scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <map>

#include "kelto_core/sync.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"

namespace kelto::writable_root_scan {

namespace fs = std::filesystem;

namespace {

struct LinkGroup {
  std::vector<fs::path> paths;
  nlink_t links = 0;
};

// Device numbers are kept as the 32-bit value sign-extended, the form other
// readers of these outcomes compare against.
std::uint64_t device_number(dev_t device) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(device)));
}

Hazard hazard_of(const fs::path& path, const struct stat& st, HazardKind kind) {
  return Hazard{.path = path, .device = device_number(st.st_dev), .inode = st.st_ino, .kind = kind};
}

using Store = std::deque<std::pair<fs::path, std::shared_ptr<const ScanOutcome>>>;

Guarded<Store>& launch_scans() {
  static Guarded<Store> store;
  return store;
}

}  // namespace

ScanOutcome scan_with_mount_points(const fs::path& root, const std::set<fs::path>& known_mount_points,
                                   const ScanLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  ScanOutcome out;
  struct stat root_status {};
  if (::lstat(root.c_str(), &root_status) != 0) return out;
  if (!S_ISDIR(root_status.st_mode)) {
    out.complete = true;
    return out;
  }

  std::vector<std::pair<fs::path, dev_t>> stack{{root, root_status.st_dev}};
  std::map<std::pair<dev_t, ino_t>, LinkGroup> groups;
  std::size_t entries = 0;
  bool complete = true;
  while (!stack.empty() && complete) {
    auto [folder, folder_device] = std::move(stack.back());
    stack.pop_back();
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) continue;
    while (const dirent* item = ::readdir(listing)) {
      const std::string_view name = item->d_name;
      if (name == "." || name == "..") continue;
      if (++entries > limits.max_entries || std::chrono::steady_clock::now() > deadline) {
        complete = false;
        break;
      }
      const fs::path path = folder / name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      if ((S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) && known_mount_points.contains(path)) {
        out.hazards.push_back(hazard_of(path, st, HazardKind::mount_point));
      } else if (S_ISDIR(st.st_mode)) {
        if (st.st_dev == folder_device) {
          stack.emplace_back(path, st.st_dev);
        } else {
          out.hazards.push_back(hazard_of(path, st, HazardKind::mount_point));
        }
      } else if (S_ISREG(st.st_mode)) {
        if (st.st_nlink >= 2) {
          auto& group = groups[{st.st_dev, st.st_ino}];
          if (group.paths.empty()) group.links = st.st_nlink;
          group.paths.push_back(path);
        }
      } else if (S_ISFIFO(st.st_mode)) {
        out.hazards.push_back(hazard_of(path, st, HazardKind::named_pipe));
      } else if (S_ISSOCK(st.st_mode)) {
        out.hazards.push_back(hazard_of(path, st, HazardKind::socket));
      } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
        out.hazards.push_back(hazard_of(path, st, HazardKind::device));
      }
    }
    ::closedir(listing);
  }

  for (const auto& [identity, group] : groups) {
    if (group.paths.size() >= group.links) continue;
    for (const auto& path : group.paths) {
      out.hazards.push_back(Hazard{.path = path,
                                   .device = device_number(identity.first),
                                   .inode = identity.second,
                                   .kind = HazardKind::shared_file});
    }
  }
  std::stable_sort(out.hazards.begin(), out.hazards.end(),
                   [](const Hazard& a, const Hazard& b) { return a.path < b.path; });
  out.complete = complete;
  return out;
}

bool is_git_hook_folder(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const auto& part : folder) parts.push_back(part.string());
  // Read from the end: hooks, then pairs of (worktrees|modules, name), then
  // ".git".
  if (parts.size() < 2 || parts.back() != "hooks") return false;
  std::size_t at = parts.size() - 1;
  while (true) {
    if (at >= 1 && parts[at - 1] == ".git") return true;
    if (at < 3 || (parts[at - 2] != "worktrees" && parts[at - 2] != "modules") || parts[at - 1].empty()) {
      return false;
    }
    at -= 2;
  }
}

PatternEntries find_pattern_entries(const std::vector<fs::path>& roots, const ScanLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  PatternEntries out;
  std::size_t entries = 0;
  std::set<fs::path> seen_folders;
  for (const auto& root : roots) {
    std::vector<fs::path> stack{root};
    while (!stack.empty() && out.complete) {
      fs::path folder = std::move(stack.back());
      stack.pop_back();
      // Roots may nest (a reach path inside the workspace): walk each once.
      if (!seen_folders.insert(folder).second) continue;
      if (is_git_hook_folder(folder)) out.git_hook_folders.push_back(folder);
      DIR* listing = ::opendir(folder.c_str());
      if (listing == nullptr) continue;
      while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        if (++entries > limits.max_entries || std::chrono::steady_clock::now() > deadline) {
          out.complete = false;
          break;
        }
        const fs::path path = folder / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        if (name == ".env" || name.starts_with(".env.")) out.environment_files.push_back(path);
        if (S_ISDIR(st.st_mode)) stack.push_back(path);
      }
      ::closedir(listing);
    }
  }
  std::sort(out.environment_files.begin(), out.environment_files.end());
  std::sort(out.git_hook_folders.begin(), out.git_hook_folders.end());
  return out;
}

std::vector<Hazard> ScanOutcome::effective_hazards() const {
  if (complete) return hazards;
  std::vector<Hazard> out;
  for (const auto& hazard : hazards) {
    if (hazard.kind != HazardKind::shared_file) out.push_back(hazard);
  }
  return out;
}

std::vector<Finding> ScanOutcome::findings() const {
  std::vector<Finding> out;
  const std::size_t count = effective_hazards().size();
  if (count >= 1 && count <= kMaxHazardRules) {
    out.push_back({"terminal_project_links_restricted",
                   "Some entries in this project folder lead outside it, so commands in this shell can read "
                   "them but not change them."});
  } else if (count > kMaxHazardRules) {
    out.push_back({"terminal_project_links_unprotected",
                   "This project folder has more entries leading outside it than KELTO can protect one by one "
                   "(for example a package manager's shared files), so commands can still change those outside "
                   "files through them."});
  }
  if (!complete) {
    out.push_back({"terminal_project_scan_incomplete",
                   "KELTO could not finish checking this project folder for entries that lead outside it, so "
                   "entries it did not check keep normal access."});
  }
  return out;
}

std::string hazard_rules(const ScanOutcome& outcome) {
  const auto hazards = outcome.effective_hazards();
  if (hazards.size() > kMaxHazardRules) return {};
  std::string out;
  for (const auto& hazard : hazards) {
    const std::string q = command_boundary::quote(hazard.path);
    switch (hazard.kind) {
      case HazardKind::named_pipe:
      case HazardKind::socket:
        out += "(deny file-write* (literal \"" + q + "\")) (deny network-outbound (literal \"" + q + "\")) ";
        break;
      case HazardKind::mount_point:
        out += "(deny file-write* (subpath \"" + q + "\")) ";
        break;
      case HazardKind::shared_file:
      case HazardKind::device:
        out += "(deny file-write* (literal \"" + q + "\")) ";
        break;
    }
  }
  return out;
}

void record_launch_scan(const fs::path& key, std::shared_ptr<const ScanOutcome> outcome) {
  auto store = launch_scans().lock("terminal_launch_scans_poisoned");
  if (!store) return;
  auto& pairs = **store;
  std::erase_if(pairs, [&](const auto& pair) { return pair.first == key; });
  pairs.emplace_back(key, std::move(outcome));
  while (pairs.size() > kMaxLaunchScans) pairs.pop_front();
}

std::shared_ptr<const ScanOutcome> take_launch_scan(const fs::path& key) {
  auto store = launch_scans().lock("terminal_launch_scans_poisoned");
  if (!store) return nullptr;
  auto& pairs = **store;
  auto found = std::find_if(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == key; });
  if (found == pairs.end()) return nullptr;
  auto outcome = std::move(found->second);
  pairs.erase(found);
  return outcome;
}

}  // namespace kelto::writable_root_scan
