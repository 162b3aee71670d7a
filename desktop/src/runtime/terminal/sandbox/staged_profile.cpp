#include "runtime/terminal/sandbox/staged_profile.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <system_error>

namespace kelto::shell {

namespace fs = std::filesystem;
using boundary_profile::Access;
using boundary_profile::ProfileWriter;
using command_boundary::quote;

namespace {

constexpr std::string_view kLookupServices[] = {"com.apple.dnssd.service", "com.apple.system.opendirectoryd.libinfo",
                                                "com.apple.system.opendirectoryd.membership"};

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (const auto& part : base) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// The path and every folder above it up to "/", nearest first.
std::vector<fs::path> self_and_ancestors(const fs::path& path) {
  std::vector<fs::path> out{path};
  for (fs::path folder = path; folder.has_relative_path() && folder != folder.parent_path();) {
    folder = folder.parent_path();
    out.push_back(folder);
  }
  return out;
}

std::string literal(const fs::path& path) { return " (literal \"" + quote(path) + "\")"; }

}  // namespace

std::vector<fs::path> staged_check_system_paths() {
  // Programs, their libraries and the system's settings (name resolution
  // included); devices come with every sandbox.
  std::vector<fs::path> out;
  for (auto path : {"/bin", "/etc", "/lib", "/lib32", "/lib64", "/libx32", "/sbin", "/usr"}) {
    struct stat st {};
    if (::lstat(path, &st) == 0) out.emplace_back(path);
  }
  return out;
}

boundary_profile::SandboxProfile macos_staged_check_profile(const StagedCheckInputs& in) {
  std::error_code ec;
  fs::path private_directory = fs::canonical(in.private_directory, ec);
  if (ec) private_directory = in.private_directory;
  const std::optional<fs::path> node = in.node_bin ? std::optional(*in.node_bin / "node") : std::nullopt;

  std::set<std::string> ancestor_texts;
  for (const fs::path* start : {&in.sandbox_root, static_cast<const fs::path*>(&private_directory)}) {
    for (const auto& folder : self_and_ancestors(*start)) ancestor_texts.insert(quote(folder));
  }
  std::string ancestors;
  for (const auto& text : ancestor_texts) ancestors += " (literal \"" + text + "\")";

  std::string network;
  if (!in.deny_network) {
    network = "(allow network*) (allow system-socket) (allow mach-lookup ";
    for (auto name : kLookupServices) network += "(global-name \"" + std::string(name) + "\") ";
    network += ") ";
  }

  std::string node_part;
  if (in.node_bin) {
    node_part = "(allow file-read-metadata";
    for (const auto& folder : self_and_ancestors(*in.node_bin)) node_part += literal(folder);
    node_part += ") (allow file-read*" + literal(*node) + ") ";
  }

  std::string exclusions;
  for (const auto& path : in.excluded_paths) {
    std::string filter = literal(path);
    if (is_folder(path)) filter += " (subpath \"" + quote(path) + "\")";
    exclusions += "(deny file-read*" + filter + ") (deny file-write*" + filter + ") ";
  }

  const auto project = command_boundary::project_protection(in.sandbox_root);
  std::string protection;
  for (const auto& path : project.protected_paths) protection += "(deny file-write* (subpath \"" + quote(path) + "\")) ";

  const std::string root = quote(in.sandbox_root);
  const std::string working = " (subpath \"" + quote(private_directory) + "\")";

  ProfileWriter writer(platform::SandboxRoot::empty);
  writer.launch_entries(writable_root_scan::find_pattern_entries({in.sandbox_root}));
  writer.raw("(version 1) (deny default) " + network + node_part +
             "(allow mach-lookup (global-name \"com.apple.SystemConfiguration.configd\") (global-name "
             "\"com.apple.SystemConfiguration.DNSConfiguration\") (global-name "
             "\"com.apple.system.opendirectoryd.libinfo\") (global-name \"com.apple.mDNSResponder\") (global-name "
             "\"com.apple.mDNSResponder_Helper\")) (allow process*) (allow sysctl-read) (allow file-read*" +
             ancestors +
             " (literal \"/etc\") (literal \"/var\") (subpath \"/usr\") (subpath \"/bin\") (subpath \"/sbin\") "
             "(subpath \"/System\") (subpath \"/Library\") (literal \"/opt\") (subpath \"/opt/homebrew\") (subpath "
             "\"/private/etc\") (subpath \"/private/var/db\") (subpath \"/private/var/select\") (subpath \"/dev\") "
             "(subpath \"" +
             root + "\")" + working + ") (allow file-write* (literal \"/dev/null\") (subpath \"" + root + "\")" +
             working + ") " + exclusions + protection);
  auto& plan = writer.plan();
  plan.system_paths = staged_check_system_paths();
  plan.network = in.deny_network ? platform::SandboxNetwork::none : platform::SandboxNetwork::shared;
  // Links are no operation the profile allows.
  plan.seccomp.refuse_hard_links = true;
  writer.writable(in.sandbox_root);
  writer.writable(private_directory);
  if (node) writer.read_only(*node);
  for (const auto& path : in.excluded_paths) writer.hidden(path);
  for (const auto& path : project.protected_paths) {
    if (inside(path, in.sandbox_root)) writer.read_only(path);
  }

  writer.daemon_cap(in.deny_network);
  std::vector<boundary_profile::Exception> exceptions{{in.sandbox_root, Access::write},
                                                      {private_directory, Access::write}};
  if (node) exceptions.push_back({*node, Access::read});
  writer.private_cap(in.places.private_roots, exceptions, true);
  writer.protected_cap(in.places);

  std::vector<fs::path> create;
  for (const auto& path : project.protected_paths) {
    for (fs::path folder = path.parent_path(); inside(folder, in.sandbox_root); folder = folder.parent_path()) {
      create.push_back(folder);
      if (folder == folder.parent_path()) break;
    }
  }
  std::sort(create.begin(), create.end());
  create.erase(std::unique(create.begin(), create.end()), create.end());
  writer.create_deny(create);
  if (node) writer.raw("(deny file-write*" + literal(*node) + ")\n");
  return std::move(writer).finish();
}

}  // namespace kelto::shell
