#include "runtime/terminal/controls/read_binding.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "kelto_core/env.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"

namespace kelto::command_controls {

namespace fs = std::filesystem;
using command_boundary::path_inside;
using command_boundary::quote;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInvalid = "terminal_request_invalid";
constexpr std::string_view kUnavailable = "terminal_command_controls_unavailable";

bool forbidden_code_point(std::uint32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

bool entry_form_ok(std::string_view entry) {
  if (entry.empty() || entry.size() > kMaxPathBytes) return false;
  const auto trimmed = trim_unicode_whitespace(entry);
  if (!trimmed || trimmed->size() != entry.size()) return false;
  if (entry.front() != '/' || entry.starts_with("//")) return false;
  for (std::size_t at = 0; at < entry.size();) {
    const auto point = utf8::decode(entry, at);
    if (!point || forbidden_code_point(point->value)) return false;
    at += point->length;
  }
  std::size_t start = 0;
  while (start <= entry.size()) {
    const auto end = std::min(entry.find('/', start), entry.size());
    if (entry.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Status validate_list(const std::vector<std::string>& list) {
  std::size_t total = 0;
  std::set<std::string_view> seen;
  for (const auto& entry : list) {
    total += entry.size();
    if (total > kMaxListBytes || !entry_form_ok(entry) || !seen.insert(entry).second) return fail(kInvalid);
  }
  return ok();
}

// Proper ancestors up to and including "/", nearest first.
std::vector<fs::path> ancestors(const fs::path& path) {
  std::vector<fs::path> out;
  for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    out.push_back(folder);
    if (folder == folder.root_path()) break;
  }
  return out;
}

std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::string subpath_not(const fs::path& path) { return "(require-not (subpath \"" + quote(path) + "\")) "; }
std::string literal_not(const fs::path& path) { return "(require-not (literal \"" + quote(path) + "\")) "; }

enum class Reach : std::uint8_t { writable, read_only, hidden };

// How the plan shows `path`: the deepest entry holding it decides, the more
// restrictive one among entries of the same path; none when nothing shows it.
std::optional<Reach> reach_of(const platform::SandboxPlan& plan, const fs::path& path) {
  std::optional<Reach> best;
  std::ptrdiff_t depth = -1;
  auto consider = [&](const std::vector<fs::path>& list, Reach reach) {
    for (const auto& entry : list) {
      if (!path_inside(path, entry)) continue;
      const auto parts = std::distance(entry.begin(), entry.end());
      if (parts > depth || (parts == depth && best && reach > *best)) {
        best = reach;
        depth = parts;
      }
    }
  };
  if (plan.root == platform::SandboxRoot::read_only_host) {
    // The host underneath everything: any entry, "/" included, decides over it.
    best = Reach::read_only;
    depth = 0;
  } else {
    consider(plan.system_paths, Reach::read_only);
  }
  consider(plan.writable, Reach::writable);
  consider(plan.read_only, Reach::read_only);
  consider(plan.hidden, Reach::hidden);
  return best;
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& places) {
  return std::any_of(places.begin(), places.end(), [&](const fs::path& p) { return path_inside(path, p); });
}

fs::path plan_path(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

Result<PathIdentity> identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(kUnavailable);
  PathIdentity out{.path = path,
                   .device = static_cast<std::int64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .mode = static_cast<std::uint32_t>(st.st_mode),
                   .link_count = std::nullopt,
                   .link_target = std::nullopt};
  if (S_ISREG(st.st_mode)) out.link_count = static_cast<std::uint64_t>(st.st_nlink);
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    if (ec) return fail(kUnavailable);
    out.link_target = std::move(target);
  }
  return out;
}

Status validate_selection(const std::optional<std::vector<std::string>>& read_roots,
                          const std::vector<std::string>& denied_reads) {
  if (read_roots && read_roots->size() > kMaxReadRoots) return fail(kInvalid);
  if (denied_reads.size() > kMaxDeniedReads) return fail(kInvalid);
  if (read_roots) KELTO_TRY_STATUS(validate_list(*read_roots));
  return validate_list(denied_reads);
}

Result<std::optional<ReadBinding>> ReadBinding::resolve(const std::optional<std::vector<std::string>>& read_roots,
                                                        const std::vector<std::string>& denied_reads) {
  KELTO_TRY_STATUS(validate_selection(read_roots, denied_reads));
  if (!read_roots && denied_reads.empty()) return std::optional<ReadBinding>{};
  const auto deadline = Clock::now() + kResolveDeadline;
  std::map<fs::path, PathIdentity> pins;

  auto pin = [&](const fs::path& path) -> Status {
    if (Clock::now() > deadline || pins.size() > kMaxPins - 1) return fail(kUnavailable);
    auto found = KELTO_TRY(identity(path));
    pins.insert_or_assign(path, std::move(found));
    return ok();
  };
  auto bind = [&](const std::vector<std::string>& selected) -> Result<std::vector<fs::path>> {
    std::vector<fs::path> out;
    for (const auto& entry : selected) {
      if (Clock::now() > deadline) return fail(kUnavailable);
      const fs::path given(entry);
      auto resolved = canonical_of(given);
      if (!resolved) return fail(kUnavailable);
      struct stat st {};
      if (::stat(resolved->c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        return fail(kUnavailable);
      }
      for (const fs::path* start : {&given, static_cast<const fs::path*>(&*resolved)}) {
        KELTO_TRY_STATUS(pin(*start));
        for (const auto& folder : ancestors(*start)) KELTO_TRY_STATUS(pin(folder));
      }
      out.push_back(std::move(*resolved));
    }
    command_boundary::sort_unique(out);
    return out;
  };

  ReadBinding binding;
  if (read_roots) binding.roots = KELTO_TRY(bind(*read_roots));
  binding.denied = KELTO_TRY(bind(denied_reads));
  std::size_t bytes = 0;
  for (const auto& [path, _] : pins) bytes += path.native().size();
  if (bytes > kMaxPinnedPathBytes) return fail(kUnavailable);

  const auto& denied = binding.denied;
  KELTO_TRY_STATUS(scan_trees(denied, [&](const fs::path& target, const fs::path&) {
    return std::any_of(denied.begin(), denied.end(), [&](const fs::path& d) { return path_inside(target, d); });
  }));
  for (auto& [_, found] : pins) binding.pins.push_back(std::move(found));
  KELTO_TRY_STATUS(revalidate(binding.pins));
  return std::optional<ReadBinding>(std::move(binding));
}

Status ReadBinding::revalidate(const std::vector<PathIdentity>& pins) {
  const auto deadline = Clock::now() + kRecheckDeadline;
  for (const auto& pinned : pins) {
    if (Clock::now() > deadline) return fail(kUnavailable);
    auto fresh = KELTO_TRY(identity(pinned.path));
    if (!(fresh == pinned)) return fail(kUnavailable);
  }
  return ok();
}

Status scan_trees(const std::vector<fs::path>& scan_roots,
                  const std::function<bool(const fs::path&, const fs::path&)>& link_allowed) {
  const auto deadline = Clock::now() + kScanDeadline;
  auto late = [&] { return Clock::now() > deadline; };
  std::vector<fs::path> canonical_roots;
  for (const auto& root : scan_roots) {
    if (late()) return fail(kUnavailable);
    auto resolved = canonical_of(root);
    if (resolved && *resolved == root) canonical_roots.push_back(root);
  }
  std::set<fs::path> visited;
  std::size_t processed = 0;
  // A listed entry's folders above it were each found no link when their
  // own folder was listed, so only the entry itself is looked at again, and
  // its canonical path is its folder's with its name added.
  struct Pending {
    fs::path path;
    std::optional<fs::path> folder_canonical;
  };
  for (const auto& root : scan_roots) {
    std::vector<Pending> stack{{root, std::nullopt}};
    while (!stack.empty()) {
      if (late() || processed >= kMaxScanEntries) return fail(kUnavailable);
      ++processed;
      const Pending pending = std::move(stack.back());
      stack.pop_back();
      const fs::path& entry = pending.path;

      bool link_seen = false;
      struct stat st {};
      for (fs::path at = entry; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (late()) return fail(kUnavailable);
        struct stat here {};
        if (::lstat(at.c_str(), &here) != 0) {
          if (errno == ENOENT) {
            if (pending.folder_canonical) break;
            continue;
          }
          return fail(kUnavailable);
        }
        if (at == entry) {
          st = here;
        }
        if (S_ISLNK(here.st_mode)) {
          auto target = canonical_of(at);
          if (!target) return fail(kUnavailable);
          const fs::path rest = entry.lexically_relative(at);
          if (rest.empty()) return fail(kUnavailable);
          const fs::path joined = rest == "." ? *target : (*target / rest).lexically_normal();
          if (!link_allowed(joined, root)) return fail(kUnavailable);
          link_seen = true;
        }
        if (pending.folder_canonical) break;
      }

      std::optional<fs::path> resolved;
      if (pending.folder_canonical && !link_seen) {
        if (st.st_mode == 0) continue;  // gone since its folder was listed
        resolved = *pending.folder_canonical / entry.filename();
      } else {
        if (::stat(entry.c_str(), &st) != 0) {
          if (errno == ENOENT) continue;
          return fail(kUnavailable);
        }
        if (late()) return fail(kUnavailable);
        resolved = canonical_of(entry);
        if (!resolved) return fail(kUnavailable);
      }
      if (link_seen && S_ISDIR(st.st_mode)) {
        const bool within = std::any_of(canonical_roots.begin(), canonical_roots.end(),
                                        [&](const fs::path& r) { return path_inside(*resolved, r); });
        if (!within) return fail(kUnavailable);
        continue;
      }
      if (!visited.insert(*resolved).second) continue;
      if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        fs::directory_iterator it(entry, ec);
        if (ec) return fail(kUnavailable);
        for (; it != fs::directory_iterator(); it.increment(ec)) {
          if (late() || stack.size() + processed >= kMaxScanEntries) return fail(kUnavailable);
          stack.push_back({it->path(), *resolved});
        }
        if (ec) return fail(kUnavailable);
      } else if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
        return fail(kUnavailable);
      }
    }
  }
  return ok();
}

std::vector<fs::path> always_readable_folders() {
  return {"/System/Library", "/System/Cryptexes/OS/usr/lib", "/System/Cryptexes/OS/System/Library/dyld",
          "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/libexec", "/usr/share"};
}

std::vector<fs::path> always_readable_files() {
  return {"/",
          "/dev/null",
          "/dev/zero",
          "/dev/tty",
          "/dev/random",
          "/dev/urandom",
          "/private/etc/passwd",
          "/private/etc/group",
          "/private/etc/hosts",
          "/private/etc/services",
          "/private/etc/protocols",
          "/private/etc/resolv.conf",
          "/private/etc/localtime",
          "/private/var/select/sh"};
}

std::vector<fs::path> plan_readable_places() {
  // The devices the profile names come with every sandbox.
  std::vector<fs::path> out;
  for (const char* place : {"/bin", "/sbin", "/usr", "/lib", "/lib32", "/lib64", "/libx32", "/etc/passwd",
                            "/etc/group", "/etc/hosts", "/etc/services", "/etc/protocols", "/etc/resolv.conf",
                            "/etc/localtime", "/etc/nsswitch.conf", "/etc/ld.so.cache"}) {
    struct stat st {};
    if (::lstat(place, &st) == 0) out.emplace_back(place);
  }
  return out;
}

void narrow_plan(platform::SandboxPlan& plan, const std::vector<fs::path>& allowed) {
  const platform::SandboxPlan before = plan;
  auto keep = [&](std::vector<fs::path>& list) { std::erase_if(list, [&](const fs::path& e) { return !inside_any(e, allowed); }); };
  keep(plan.system_paths);
  keep(plan.read_only);
  keep(plan.writable);
  if (plan.root == platform::SandboxRoot::read_only_host) {
    plan.root = platform::SandboxRoot::empty;
    plan.system_paths.clear();
  }
  // Each allowed place keeps the access the plan gave it.
  for (const auto& place : allowed) {
    switch (reach_of(before, place).value_or(Reach::hidden)) {
      case Reach::writable: plan.writable.push_back(place); break;
      case Reach::read_only: plan.read_only.push_back(place); break;
      case Reach::hidden: break;
    }
  }
  command_boundary::sort_unique(plan.read_only);
  command_boundary::sort_unique(plan.writable);
}

void narrow_writes(platform::SandboxPlan& plan, const std::vector<fs::path>& writable) {
  const platform::SandboxPlan before = plan;
  // What stops being writable stays readable as it was.
  for (const auto& entry : before.writable) {
    if (!inside_any(entry, writable)) plan.read_only.push_back(entry);
  }
  std::erase_if(plan.writable, [&](const fs::path& e) { return !inside_any(e, writable); });
  for (const auto& place : writable) {
    if (reach_of(before, place) == Reach::writable) plan.writable.push_back(plan_path(place));
  }
  command_boundary::sort_unique(plan.read_only);
  command_boundary::sort_unique(plan.writable);
}

Status ReadBinding::restrict_profile(const ReadBinding& binding, boundary_profile::ProfileWriter& writer,
                                     const fs::path& session_root, const std::vector<fs::path>& runtime_readable_roots) {
  KELTO_TRY_STATUS(revalidate(binding.pins));
  auto in_denied = [&](const fs::path& path) {
    return std::any_of(binding.denied.begin(), binding.denied.end(),
                       [&](const fs::path& d) { return path_inside(path, d); });
  };
  if (in_denied(session_root) || std::any_of(runtime_readable_roots.begin(), runtime_readable_roots.end(), in_denied)) {
    return fail(kUnavailable);
  }
  if (binding.roots) {
    std::vector<fs::path> allowed = *binding.roots;
    allowed.push_back(session_root);
    allowed.insert(allowed.end(), runtime_readable_roots.begin(), runtime_readable_roots.end());
    for (const auto& place : always_readable_folders()) {
      if (auto resolved = canonical_of(place)) allowed.push_back(std::move(*resolved));
    }
    auto covered = [&](const fs::path& path) {
      return std::any_of(allowed.begin(), allowed.end(), [&](const fs::path& a) { return path_inside(path, a); });
    };
    std::vector<fs::path> ways;
    for (const auto& root : *binding.roots) {
      for (const auto& folder : ancestors(root)) {
        if (folder != folder.root_path() && !covered(folder)) ways.push_back(folder);
      }
    }
    command_boundary::sort_unique(ways);
    std::string exceptions;
    for (const auto& path : allowed) exceptions += subpath_not(path);
    for (const auto& way : ways) exceptions += literal_not(way);
    std::vector<fs::path> single_files;
    for (const auto& file : always_readable_files()) {
      if (auto resolved = canonical_of(file)) {
        exceptions += literal_not(*resolved);
        single_files.push_back(std::move(*resolved));
      }
    }
    writer.raw("(deny file-read* (require-all " + exceptions + ")) ");
    if (!ways.empty()) {
      std::string text = "(deny file-read-data file-read-xattr";
      for (const auto& way : ways) text += " (literal \"" + quote(way) + "\")";
      writer.raw(text + ") ");
    }

    // The plan reaches the same places, with this system's counterparts of
    // the host places; the folders on the way are made empty by the runner.
    std::vector<fs::path> reachable;
    for (const auto& path : *binding.roots) reachable.push_back(plan_path(path));
    reachable.push_back(plan_path(session_root));
    for (const auto& path : runtime_readable_roots) reachable.push_back(plan_path(path));
    for (auto& place : plan_readable_places()) reachable.push_back(std::move(place));
    narrow_plan(writer.plan(), reachable);
  }
  for (const auto& denied : binding.denied) {
    writer.raw("(deny file-read* (subpath \"" + quote(denied) + "\")) ");
    writer.hidden(denied);
  }
  for (const auto& pinned : binding.pins) {
    if (pinned.path == pinned.path.root_path()) continue;
    writer.raw("(deny file-write-unlink (literal \"" + quote(pinned.path) + "\")) ");
    // Only a path that names itself can be bound onto itself.
    if (!pinned.link_target && canonical_of(pinned.path) == plan_path(pinned.path)) writer.pinned(pinned.path);
  }
  writer.deny_file_link();
  return boundary_profile::within_profile_limit(writer.text());
}

void ReadBinding::field(Sha256& hasher, std::string_view bytes) {
  std::array<char, 8> length{};
  std::uint64_t n = bytes.size();
  for (int i = 7; i >= 0; --i) {
    length[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  hasher.update(length.data(), length.size());
  hasher.update(bytes);
}

namespace {

template <typename T>
std::string big_endian(T value) {
  std::string out(sizeof(T), '\0');
  auto n = static_cast<std::uint64_t>(value);
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 32>> ReadBinding::semantic_fingerprint(const ReadBinding& binding) {
  Sha256 hasher;
  if (!hasher.ready()) return std::nullopt;
  field(hasher, "kelto-native-read-binding-v1");
  field(hasher, std::string(1, binding.roots ? '\1' : '\0'));
  field(hasher, big_endian<std::uint64_t>(binding.roots ? binding.roots->size() : 0));
  if (binding.roots) {
    for (const auto& root : *binding.roots) field(hasher, root.native());
  }
  field(hasher, big_endian<std::uint64_t>(binding.denied.size()));
  for (const auto& denied : binding.denied) field(hasher, denied.native());
  field(hasher, big_endian<std::uint64_t>(binding.pins.size()));
  for (const auto& pinned : binding.pins) {
    field(hasher, pinned.path.native());
    field(hasher, big_endian<std::int64_t>(pinned.device));
    field(hasher, big_endian<std::uint64_t>(pinned.inode));
    field(hasher, big_endian<std::uint32_t>(pinned.mode));
    field(hasher, std::string(1, pinned.link_count ? '\1' : '\0'));
    if (pinned.link_count) field(hasher, big_endian<std::uint64_t>(*pinned.link_count));
  }
  auto hex = hasher.finish();
  if (!hex) return std::nullopt;
  auto raw = from_hex(*hex);
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

}  // namespace kelto::command_controls
