#include "runtime/terminal/controls/file_access.hpp"

#include <algorithm>
#include <map>

#include "runtime/terminal/sandbox/boundary.hpp"

namespace kelto::command_controls {

namespace fs = std::filesystem;
using command_boundary::path_inside;
using command_boundary::quote;

namespace {

constexpr std::string_view kUnavailable = "terminal_command_controls_unavailable";

std::vector<std::string> rule_paths(const FileAccessControls& rules) {
  std::vector<std::string> out;
  out.reserve(rules.rules.size());
  for (const auto& rule : rules.rules) out.push_back(rule.path);
  return out;
}

bool strictly_inside(const fs::path& path, const fs::path& base) { return path_inside(path, base) && path != base; }

// The access of the deepest rule holding `path`; none when no rule does.
std::optional<PathAccess> effective_access(const std::vector<ResolvedRule>& rules, const fs::path& path) {
  const ResolvedRule* deepest = nullptr;
  std::size_t depth = 0;
  for (const auto& rule : rules) {
    if (!path_inside(path, rule.path)) continue;
    const auto parts = static_cast<std::size_t>(std::distance(rule.path.begin(), rule.path.end()));
    if (!deepest || parts > depth) {
      deepest = &rule;
      depth = parts;
    }
  }
  if (!deepest) return std::nullopt;
  return deepest->access;
}

std::string subpath(const fs::path& path) { return "(subpath \"" + quote(path) + "\") "; }
std::string subpath_not(const fs::path& path) { return "(require-not (subpath \"" + quote(path) + "\")) "; }

}  // namespace

Status validate_file_access(const FileAccessControls& rules) {
  if (rules.rules.size() > kMaxFileAccessRules) return fail("terminal_request_invalid");
  return validate_selection(rule_paths(rules), {});
}

Result<AccessBinding> attest_file_access(const FileAccessControls& rules) {
  KELTO_TRY_STATUS(validate_file_access(rules));
  auto resolved = KELTO_TRY(ReadBinding::resolve(rule_paths(rules), {}));
  if (!resolved) return fail(kUnavailable);
  AccessBinding binding{.read_binding = std::move(*resolved), .resolved_rules = {}};

  std::map<fs::path, PathAccess> by_path;
  for (const auto& rule : rules.rules) {
    std::error_code ec;
    auto path = fs::canonical(rule.path, ec);
    if (ec) return fail(kUnavailable);
    auto [at, fresh] = by_path.try_emplace(path, rule.access);
    if (!fresh) at->second = std::min(at->second, rule.access);
  }
  std::vector<fs::path> ordered;
  for (const auto& [path, _] : by_path) ordered.push_back(path);
  command_boundary::sort_unique(ordered);
  for (const auto& path : ordered) binding.resolved_rules.push_back({path, by_path.at(path)});
  KELTO_TRY_STATUS(ReadBinding::revalidate(binding.read_binding.pins));

  // Each tree is judged by its own rule: the scan roots are walked in order
  // and a path seen once is not judged again from a nested rule.
  const auto& resolved_rules = binding.resolved_rules;
  std::vector<fs::path> roots;
  for (const auto& rule : resolved_rules) roots.push_back(rule.path);
  KELTO_TRY_STATUS(scan_trees(roots, [&](const fs::path& target, const fs::path& root) {
    const auto rule = std::find_if(resolved_rules.begin(), resolved_rules.end(),
                                   [&](const ResolvedRule& r) { return r.path == root; });
    const auto access = effective_access(resolved_rules, target);
    if (rule->access == PathAccess::none) return !access || *access == PathAccess::none;
    return !access || *access != PathAccess::write;
  }));
  KELTO_TRY_STATUS(ReadBinding::revalidate(binding.read_binding.pins));
  return binding;
}

Result<ReadBinding> extend_read_pins(const std::optional<AccessBinding>& binding,
                                     const std::optional<ReadBinding>& base) {
  if (!binding) return fail(kUnavailable);
  KELTO_TRY_STATUS(ReadBinding::revalidate(binding->read_binding.pins));
  ReadBinding out = base.value_or(ReadBinding{});
  for (const auto& pinned : binding->read_binding.pins) {
    const auto same = std::find_if(out.pins.begin(), out.pins.end(),
                                   [&](const PathIdentity& p) { return p.path == pinned.path; });
    if (same != out.pins.end()) {
      if (!(*same == pinned)) return fail(kUnavailable);
      continue;
    }
    out.pins.push_back(pinned);
  }
  if (out.pins.size() > 1) {
    std::sort(out.pins.begin(), out.pins.end(),
              [](const PathIdentity& a, const PathIdentity& b) { return a.path < b.path; });
  }
  std::size_t bytes = 0;
  for (const auto& pinned : out.pins) bytes += pinned.path.native().size();
  if (out.pins.size() > kMaxPins || bytes > kMaxPinnedPathBytes) return fail(kUnavailable);
  return out;
}

Status restrict_file_access(const std::optional<AccessBinding>& binding, boundary_profile::ProfileWriter& writer,
                            const fs::path& session_root, const std::vector<fs::path>& runtime_readable_roots) {
  if (!binding) return fail(kUnavailable);
  KELTO_TRY_STATUS(ReadBinding::revalidate(binding->read_binding.pins));
  const auto& rules = binding->resolved_rules;
  for (const auto& rule : rules) {
    if (rule.access == PathAccess::write) continue;
    const auto held = [&](const fs::path& path) { return path_inside(path, rule.path); };
    if (held(session_root) || std::any_of(runtime_readable_roots.begin(), runtime_readable_roots.end(), held)) {
      return fail(kUnavailable);
    }
  }
  KELTO_TRY_STATUS(ReadBinding::restrict_profile(binding->read_binding, writer, session_root, runtime_readable_roots));

  std::string fence = subpath_not(session_root) + "(require-not (literal \"/dev/null\")) ";
  std::vector<fs::path> writable{session_root};
  for (const auto& rule : rules) {
    if (rule.access != PathAccess::write) continue;
    fence += subpath_not(rule.path);
    writable.push_back(rule.path);
  }
  writer.raw("(deny file-write* (require-all " + fence + ")) ");
  narrow_writes(writer.plan(), writable);

  for (const auto& rule : rules) {
    if (rule.access == PathAccess::write) continue;
    std::string selector = subpath(rule.path);
    std::vector<const ResolvedRule*> nested;
    for (const auto& other : rules) {
      if (!strictly_inside(other.path, rule.path)) continue;
      nested.push_back(&other);
      selector += subpath_not(other.path);
    }
    if (rule.access == PathAccess::read) {
      writer.raw("(deny file-write* (require-all " + selector + ")) ");
      continue;
    }
    std::vector<fs::path> ways;
    for (const auto* inner : nested) {
      if (inner->access == PathAccess::none) continue;
      for (fs::path folder = inner->path.parent_path(); path_inside(folder, rule.path);
           folder = folder.parent_path()) {
        const bool in_nested = std::any_of(nested.begin(), nested.end(),
                                           [&](const ResolvedRule* n) { return path_inside(folder, n->path); });
        if (!in_nested) ways.push_back(folder);
        if (folder == folder.root_path()) break;
      }
    }
    command_boundary::sort_unique(ways);
    for (const auto& way : ways) selector += "(require-not (literal \"" + quote(way) + "\")) ";
    writer.raw("(deny file-read* file-write* (require-all " + selector + ")) ");
    if (!ways.empty()) {
      std::string text = "(deny file-read-data file-read-xattr file-write*";
      for (const auto& way : ways) text += " (literal \"" + quote(way) + "\")";
      writer.raw(text + ") ");
    }
    // A closed tree is an empty folder; the rules nested in it are bound
    // back inside by the entries the read restriction left for them.
    writer.hidden(rule.path);
  }
  KELTO_TRY_STATUS(boundary_profile::within_profile_limit(writer.text()));
  return ReadBinding::revalidate(binding->read_binding.pins);
}

}  // namespace kelto::command_controls
