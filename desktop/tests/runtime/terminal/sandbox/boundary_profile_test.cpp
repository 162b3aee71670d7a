#include "runtime/terminal/sandbox/boundary_profile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::boundary_profile {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;
using command_boundary::ProtectedLocations;

bool has(const Paths& list, const fs::path& path) { return std::find(list.begin(), list.end(), path) != list.end(); }

// A small, fixed set of places, so every rule shows in a short text.
ProtectedLocations small_places() {
  ProtectedLocations places;
  places.parent_pins = {"/h", "/h/.config"};
  places.hidden = {"/h/.ssh", "/h/.config/gh"};
  places.write_protected = {"/h/.gitconfig"};
  places.private_roots = {"/h/.kelto"};
  places.pinned_folders = {"/h/.agents"};
  places.daemon_sockets = {"/run/docker.sock"};
  return places;
}

constexpr std::string_view kLookups =
    "(deny mach-lookup (require-all (require-not (global-name \"com.apple.dnssd.service\")) (require-not "
    "(global-name \"com.apple.system.opendirectoryd.libinfo\")) (require-not (global-name "
    "\"com.apple.system.opendirectoryd.membership\")) )) ";

TEST(ProfileFragments, DaemonCapsCreateDenyAndEscaping) {
  const std::string all = macos_daemon_cap(true);
  ASSERT_TRUE(all.ends_with("(deny mach-lookup) "));
  EXPECT_EQ(all.size(), 163u + std::string_view("(deny mach-lookup) ").size());
  EXPECT_EQ(all.substr(0, 163),
            "(deny job-creation) (deny mach-register) (deny mach-priv-task-port) (deny mach-priv-host-port) (deny "
            "appleevent-send) (deny network-outbound (remote unix-socket)) ");
  EXPECT_EQ(macos_daemon_cap(false), all.substr(0, 163) + std::string(kLookups));

  EXPECT_EQ(macos_create_deny({}), "");
  EXPECT_EQ(macos_create_deny({"/a", "/b \"c\""}),
            "(deny file-write-create (literal \"/a\") (literal \"/b \\\"c\\\"\")) ");
  EXPECT_EQ(path_selectors({}), "");
  EXPECT_EQ(path_selectors({"/x", "/y"}), " (subpath \"/x\") (subpath \"/y\")");

  EXPECT_EQ(regex_escape("/a\\b.c^d$e|f?g*h+i(j)k[l]m{n}o#p\"q/r"),
            "/a\\\\b\\.c\\^d\\$e\\|f\\?g\\*h\\+i\\(j\\)k\\[l\\]m\\{n\\}o\\#p\\\"q/r");
}

TEST(ProfileFragments, PrivateCapNamesExceptionsWaysAndAncestors) {
  EXPECT_EQ(macos_private_cap({}, {"/x"}, true), "");
  // Without traversal: the exception inside the root only; one outside it
  // is not named.
  EXPECT_EQ(macos_private_cap({"/d/root"}, {"/d/root/s/p", "/elsewhere"}, false),
            "(deny file-read* file-write* (require-all (subpath \"/d/root\") (require-not (subpath "
            "\"/d/root/s/p\")) )) (deny file-write-unlink (literal \"/d\")) ");
  // With traversal: the folders on the way are passable but not listable.
  EXPECT_EQ(macos_private_cap({"/d/root"}, {"/d/root/s/p", "/d/root/s/p/q", "/d/root"}, true),
            "(deny file-read* file-write* (require-all (subpath \"/d/root\") (require-not (subpath "
            "\"/d/root/s/p\")) (require-not (subpath \"/d/root/s/p/q\")) (require-not (literal \"/d/root\")) "
            "(require-not (literal \"/d/root/s\")) )) (deny file-read-data file-read-xattr file-write* (literal "
            "\"/d/root\") (literal \"/d/root/s\")) (deny file-write-unlink (literal \"/d\")) ");
  // "/" has no folder above it to keep.
  EXPECT_EQ(macos_private_cap({"/"}, {}, false), "(deny file-read* file-write* (require-all (subpath \"/\") )) ");
}

TEST(ProfileFragments, ProtectedCapInItsOrder) {
  EXPECT_EQ(macos_protected_cap(small_places()),
            "(deny file-read* file-write* (subpath \"/h/.ssh\") (subpath \"/h/.config/gh\")) "
            "(deny file-read* file-write* (subpath \"/h/.gitconfig\")) "
            "(deny file-read* file-write* (regex #\"/\\.env(\\.[^/]*)?$\")) "
            "(deny network-outbound (remote unix-socket (subpath \"/run/docker.sock\"))) "
            "(deny file-write-unlink (literal \"/h/.agents\")) "
            "(deny file-write-unlink (literal \"/h\") (literal \"/h/.agents\") (literal \"/h/.config\")) "
            "(deny file-write-create (literal \"/h\") (literal \"/h/.agents\") (literal \"/h/.config\") (literal "
            "\"/h/.config/gh\") (literal \"/h/.gitconfig\") (literal \"/h/.ssh\")) ");
  EXPECT_EQ(std::string_view("(deny file-read* file-write* (regex #\"/\\.env(\\.[^/]*)?$\")) ").size(), 59u);

  auto home = macos_code_tool_protected_rules(Environment::from_entries({"HOME=relative"}));
  ASSERT_FALSE(home.has_value());
  EXPECT_EQ(home.error(), "terminal_home_unavailable");
}

const std::string kGitHooks =
    "(deny file-write-create file-write-data file-write-mode (regex "
    "#\"/\\.git/((worktrees|modules)/[^/]+/)*hooks/[^/]+$\")) (allow file-write-create file-write-data "
    "file-write-mode (regex #\"/\\.git/((worktrees|modules)/[^/]+/)*hooks/[^/]+\\.sample$\")) ";

TEST(BoundaryProfile, SecretsIsHeaderPrivateDataReadableRootsAndDaemons) {
  auto places = small_places();
  places.private_roots = {"/h/.kelto", "/var/k.data"};
  places.readable_roots = {"/h/.kelto/runtime"};
  const auto profile = macos_boundary_profile_with_reach(
      {.boundary = AgentBoundary::secrets, .workspace = std::nullopt, .private_directory = "/h/.kelto/tmp/s1",
       .places = places, .reach = {}, .home = std::nullopt});
  EXPECT_EQ(kGitHooks.size(), 243u);
  EXPECT_EQ(profile.text,
            "(version 1) (allow default) "
            "(deny file-read* file-write* (require-all (subpath \"/h/.kelto\") (require-not (subpath "
            "\"/h/.kelto/tmp/s1\")) (require-not (subpath \"/h/.kelto/runtime\")) )) (deny file-write-unlink "
            "(literal \"/h\")) "
            "(deny file-read* file-write* (require-all (subpath \"/var/k.data\") )) (deny file-write-unlink "
            "(literal \"/var\")) "
            "(deny file-write-unlink (regex #\"^/h/\\.kelto$\")) (deny file-write-unlink (regex "
            "#\"^/var/k\\.data$\")) "
            "(deny file-write* (subpath \"/h/.kelto/runtime\")) " +
                macos_daemon_cap(false));

  const auto& plan = profile.plan;
  EXPECT_EQ(plan.root, platform::SandboxRoot::read_only_host);
  EXPECT_EQ(plan.writable, (Paths{"/", "/h/.kelto/tmp/s1"}));
  EXPECT_EQ(plan.read_only, (Paths{"/h/.kelto/runtime"}));
  EXPECT_EQ(plan.hidden, (Paths{"/h/.kelto", "/var/k.data"}));
  EXPECT_EQ(plan.pinned, (Paths{"/h", "/var"}));
  EXPECT_FALSE(plan.seccomp.refuse_hard_links);
  EXPECT_TRUE(plan.seccomp.refuse_unix_sockets);
  EXPECT_EQ(plan.network, platform::SandboxNetwork::shared);
  EXPECT_TRUE(platform::validate_plan(plan).has_value());
}

TEST(BoundaryProfile, InsideFencesWritesScansTheWorkspaceAndKeepsTheOutcome) {
  testing::TempDir dir;
  const fs::path ws = fs::canonical(dir.path()) / "w\"s";
  fs::create_directories(ws);
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  const fs::path priv = "/h/.kelto/tmp/s2";
  auto places = small_places();
  places.add_project({.protected_paths = {ws / ".git/hooks"}, .pinned_paths = {ws / ".git"}});
  const auto profile = macos_boundary_profile_with_reach({.boundary = AgentBoundary::inside,
                                                          .workspace = ws,
                                                          .private_directory = priv,
                                                          .places = places,
                                                          .reach = {"/r1", "/r2"},
                                                          .home = std::nullopt});
  const std::string q = command_boundary::quote(ws);
  ASSERT_NE(q, ws.string());
  const std::string pipe = q + "/pipe";
  EXPECT_EQ(profile.text,
            "(version 1) (allow default) " + kGitHooks +
                "(deny file-write* (require-all (require-not (subpath \"" + q +
                "\")) (require-not (subpath \"/r1\")) (require-not (subpath \"/r2\")) (require-not (subpath "
                "\"/h/.kelto/tmp/s2\")) (require-not (subpath \"/private/tmp\")) (require-not (subpath "
                "\"/private/var/folders\")) (require-not (literal \"/dev/null\")) (require-not (literal "
                "\"/dev/zero\")) (require-not (literal \"/dev/ptmx\")) (require-not (regex "
                "#\"^/dev/(tty|ttys|fd/|std)\")))) "
                "(deny file-write* (literal \"" + pipe + "\")) (deny network-outbound (literal \"" + pipe + "\")) " +
                "(deny file-link) " + macos_protected_cap(places) +
                "(deny file-read* file-write* (require-all (subpath \"/h/.kelto\") (require-not (subpath "
                "\"/h/.kelto/tmp/s2\")) )) (deny file-write-unlink (literal \"/h\")) "
                "(deny file-write-unlink (regex #\"^/h/\\.kelto$\")) " +
                macos_daemon_cap(false));
  // The workspace's protected entries are in the text's read-and-write
  // denial.
  EXPECT_NE(profile.text.find("(subpath \"" + q + "/.git/hooks\")"), std::string::npos);

  auto scan = writable_root_scan::take_launch_scan(priv);
  ASSERT_NE(scan, nullptr);
  EXPECT_EQ(scan->hazards.size(), 1u);

  const auto& plan = profile.plan;
  EXPECT_EQ(plan.writable, (Paths{"/h/.kelto/tmp/s2", "/r1", "/r2", "/tmp", ws}));
  EXPECT_TRUE(has(plan.hidden, "/h/.ssh"));
  EXPECT_TRUE(has(plan.hidden, "/h/.gitconfig"));
  EXPECT_TRUE(has(plan.hidden, "/h/.kelto"));
  EXPECT_TRUE(has(plan.hidden, ws / "pipe"));
  EXPECT_TRUE(has(plan.read_only, ws / ".git/hooks"));
  EXPECT_FALSE(has(plan.hidden, ws / ".git/hooks"));
  EXPECT_EQ(plan.pinned, (Paths{"/h", "/h/.agents", "/h/.config", ws / ".git"}));
  EXPECT_TRUE(plan.seccomp.refuse_hard_links);
  EXPECT_TRUE(plan.seccomp.refuse_unix_sockets);
  EXPECT_TRUE(platform::validate_plan(plan).has_value());
}

TEST(BoundaryProfile, OutsideKeepsEveryRuleButTheFenceAndTheScan) {
  const auto places = small_places();
  const auto profile = macos_boundary_profile_with_reach({.boundary = AgentBoundary::outside,
                                                          .workspace = "/nowhere/ws",
                                                          .private_directory = "/p",
                                                          .places = places,
                                                          .reach = {"/r"},
                                                          .home = std::nullopt});
  EXPECT_EQ(profile.text,
            "(version 1) (allow default) " + kGitHooks + "(deny file-link) " + macos_protected_cap(places) +
                "(deny file-read* file-write* (require-all (subpath \"/h/.kelto\") )) (deny file-write-unlink "
                "(literal \"/h\")) (deny file-write-unlink (regex #\"^/h/\\.kelto$\")) " +
                macos_daemon_cap(false));
  EXPECT_EQ(writable_root_scan::take_launch_scan("/p"), nullptr);
  EXPECT_EQ(profile.plan.writable, Paths{"/"});
}

TEST(BoundaryProfile, LimitRefusesAndNeverCuts) {
  EXPECT_TRUE(within_profile_limit(std::string(kProfileTextLimit, 'x')).has_value());
  auto over = within_profile_limit(std::string(kProfileTextLimit + 1, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "terminal_command_controls_unavailable");
}

}  // namespace
}  // namespace kelto::boundary_profile
