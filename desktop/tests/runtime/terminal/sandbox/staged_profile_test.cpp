#include "runtime/terminal/sandbox/staged_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::shell {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kTemplateMiddle =
    "(allow mach-lookup (global-name \"com.apple.SystemConfiguration.configd\") (global-name "
    "\"com.apple.SystemConfiguration.DNSConfiguration\") (global-name \"com.apple.system.opendirectoryd.libinfo\") "
    "(global-name \"com.apple.mDNSResponder\") (global-name \"com.apple.mDNSResponder_Helper\")) (allow process*) "
    "(allow sysctl-read) (allow file-read*";
const std::string kSystemReads =
    " (literal \"/etc\") (literal \"/var\") (subpath \"/usr\") (subpath \"/bin\") (subpath \"/sbin\") (subpath "
    "\"/System\") (subpath \"/Library\") (literal \"/opt\") (subpath \"/opt/homebrew\") (subpath \"/private/etc\") "
    "(subpath \"/private/var/db\") (subpath \"/private/var/select\") (subpath \"/dev\")";

TEST(StagedCheckProfile, MinimalRequestWithoutNetworkOrNode) {
  const auto profile = macos_staged_check_profile({.sandbox_root = "/sbx-a/root",
                                                   .private_directory = "/sbx-b/priv",
                                                   .deny_network = true,
                                                   .excluded_paths = {},
                                                   .places = {},
                                                   .node_bin = std::nullopt});
  EXPECT_EQ(profile.text,
            "(version 1) (deny default) " + kTemplateMiddle +
                " (literal \"/\") (literal \"/sbx-a\") (literal \"/sbx-a/root\") (literal \"/sbx-b\") (literal "
                "\"/sbx-b/priv\")" +
                kSystemReads +
                " (subpath \"/sbx-a/root\") (subpath \"/sbx-b/priv\")) (allow file-write* (literal \"/dev/null\") "
                "(subpath \"/sbx-a/root\") (subpath \"/sbx-b/priv\")) "
                "(deny file-write* (subpath \"/sbx-a/root/.agents/skills\")) (deny file-write* (subpath "
                "\"/sbx-a/root/.claude/skills\")) " +
                boundary_profile::macos_daemon_cap(true) +
                "(deny file-read* file-write* (regex #\"/\\.env(\\.[^/]*)?$\")) "
                "(deny file-write-create (literal \"/sbx-a/root\") (literal \"/sbx-a/root/.agents\") (literal "
                "\"/sbx-a/root/.claude\")) ");
  EXPECT_EQ(profile.text.find("(allow network*)"), std::string::npos);
  const auto& plan = profile.plan;
  EXPECT_EQ(plan.root, platform::SandboxRoot::empty);
  EXPECT_EQ(plan.network, platform::SandboxNetwork::none);
  EXPECT_EQ(plan.writable, (Paths{"/sbx-a/root", "/sbx-b/priv"}));
  EXPECT_TRUE(std::find(plan.system_paths.begin(), plan.system_paths.end(), "/usr") != plan.system_paths.end());
  EXPECT_TRUE(plan.seccomp.refuse_hard_links);
  EXPECT_TRUE(plan.seccomp.refuse_unix_sockets);
  EXPECT_TRUE(platform::validate_plan(plan).has_value());
}

TEST(StagedCheckProfile, NetworkNodeExclusionsProjectAndPrivateRoots) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path()) / "pro\"ject";
  fs::create_directories(root / ".git" / "hooks");
  fs::create_directories(root / "secret-dir");
  std::ofstream(root / "secret.txt") << "x";
  const fs::path data = fs::canonical(dir.path()) / "data";
  const fs::path priv = data / "tmp" / "s1";
  fs::create_directories(priv);
  command_boundary::ProtectedLocations places;
  places.private_roots = {data};
  places.hidden = {root / ".ssh"};
  places.parent_pins = {fs::canonical(dir.path())};

  const auto profile = macos_staged_check_profile({.sandbox_root = root,
                                                   .private_directory = priv,
                                                   .deny_network = false,
                                                   .excluded_paths = {root / "secret-dir", root / "secret.txt"},
                                                   .places = places,
                                                   .node_bin = fs::path("/opt/node/bin")});
  const std::string q = command_boundary::quote(root);
  ASSERT_NE(q, root.string());
  // Every use of the root is quoted, the ancestor literal included.
  EXPECT_EQ(count(profile.text, root.string()), 0u);
  EXPECT_EQ(count(profile.text, "(literal \"" + q + "\")"), 2u);  // ancestors, create denial
  EXPECT_TRUE(profile.text.starts_with(
      "(version 1) (deny default) (allow network*) (allow system-socket) (allow mach-lookup (global-name "
      "\"com.apple.dnssd.service\") (global-name \"com.apple.system.opendirectoryd.libinfo\") (global-name "
      "\"com.apple.system.opendirectoryd.membership\") ) (allow file-read-metadata (literal \"/opt/node/bin\") "
      "(literal \"/opt/node\") (literal \"/opt\") (literal \"/\")) (allow file-read* (literal "
      "\"/opt/node/bin/node\")) " +
      kTemplateMiddle));
  EXPECT_NE(profile.text.find("(deny file-read* (literal \"" + q + "/secret-dir\") (subpath \"" + q +
                              "/secret-dir\")) (deny file-write* (literal \"" + q + "/secret-dir\") (subpath \"" + q +
                              "/secret-dir\")) (deny file-read* (literal \"" + q +
                              "/secret.txt\")) (deny file-write* (literal \"" + q + "/secret.txt\")) "),
            std::string::npos);
  EXPECT_NE(profile.text.find("(deny file-write* (subpath \"" + q + "/.git/hooks\")) "), std::string::npos);
  EXPECT_NE(profile.text.find(boundary_profile::macos_daemon_cap(false)), std::string::npos);
  // The private data's exceptions: the root is outside it, the private
  // folder inside, with the way to it passable.
  EXPECT_NE(profile.text.find("(deny file-read* file-write* (require-all (subpath \"" + data.string() +
                              "\") (require-not (subpath \"" + priv.string() + "\")) (require-not (literal \"" +
                              data.string() + "\")) (require-not (literal \"" + (data / "tmp").string() + "\")) )) "),
            std::string::npos);
  EXPECT_TRUE(profile.text.ends_with("(deny file-write* (literal \"/opt/node/bin/node\"))\n"));

  const auto& plan = profile.plan;
  EXPECT_EQ(plan.network, platform::SandboxNetwork::shared);
  EXPECT_EQ(plan.writable, (Paths{priv, root}));
  Paths read_only{"/opt/node/bin/node", root / ".agents/skills", root / ".claude/skills", root / ".git/hooks", root / ".git/config", root / ".git/config.worktree",
                  root / ".git/commondir"};
  std::sort(read_only.begin(), read_only.end());
  EXPECT_EQ(plan.read_only, read_only);
  // A root built from nothing shows the private data only through the
  // private folder bound into it, so the data root needs no hiding; the
  // home's hidden entry lies in the sandbox root and does.
  EXPECT_EQ(plan.hidden, (Paths{root / ".ssh", root / "secret-dir", root / "secret.txt"}));
  EXPECT_TRUE(platform::validate_plan(plan).has_value());
}

}  // namespace
}  // namespace kelto::shell
