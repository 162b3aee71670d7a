// Plans built by the profile writers, run by the real kernel sandbox: a few
// rows of what the profiles forbid, proved by mounts, seccomp and
// namespaces (the tests also run as root, where permission bits prove
// nothing).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto_platform/process.hpp"
#include "kelto_platform/sandbox_runner.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "../support/sandboxed_shell.hpp"
#include "runtime/terminal/sandbox/boundary.hpp"
#include "runtime/terminal/sandbox/boundary_profile.hpp"
#include "runtime/terminal/sandbox/staged_profile.hpp"

namespace kelto::boundary_profile {
namespace {

namespace fs = std::filesystem;

// Exit status of `sh -c script` under the plan, or -1 when it did not start.
int run(const platform::SandboxPlan& plan, const std::string& script, std::string* output = nullptr) {
  return testing::run_sandboxed(plan, script, output);
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class ProfileEnforcement : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = platform::SandboxRunner().availability(); !available) {
      GTEST_SKIP() << "no sandbox here: " << available.error().code();
    }
  }
};

// A fake home and data root around a workspace, the places computed the
// way a launch computes them.
TEST_F(ProfileEnforcement, InsideBoundaryRows) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  const fs::path ws = home / "project";
  const fs::path data = base / "data";
  const fs::path priv = data / "tmp" / "terminal-sessions" / "s1";
  write_file(home / ".ssh" / "id", "home-secret");
  write_file(home / ".gitconfig", "[user]\n");
  fs::create_directories(home / ".agents" / "skills");
  write_file(data / "vault", "data-secret");
  fs::create_directories(priv);
  write_file(ws / "a.txt", "a");
  fs::create_directories(ws / ".git" / "hooks");
  // A repository nested in the workspace, and settings files by name.
  fs::create_directories(ws / "vendor" / "lib" / ".git" / "hooks");
  write_file(ws / "app" / ".env.local", "TOKEN=workspace-secret");
  write_file(home / "elsewhere" / ".env", "TOKEN=home-secret");

  const auto env = Environment::from_entries({"KELTO_DATA_ROOT=" + data.string()});
  auto places = command_boundary::ProtectedLocations::current(home, env);
  places.add_project(command_boundary::project_protection(ws));
  const auto profile = macos_boundary_profile_with_reach(
      {.boundary = AgentBoundary::inside, .workspace = ws, .private_directory = priv, .places = places, .reach = {},
       .home = home});
  (void)writable_root_scan::take_launch_scan(priv);

  const std::string w = ws.string();
  const struct {
    const char* what;
    std::string script;
    int expected;  // 0: the command succeeds
  } rows[] = {
      {"write in the workspace", "echo x > '" + w + "/new.txt'", 0},
      {"write in the private folder", "echo x > '" + priv.string() + "/f'", 0},
      {"write outside the writable places", "echo x > /etc/kelto-sandbox-probe", 1},
      {"read a hidden home entry", "grep -q secret '" + (home / ".ssh" / "id").string() + "'", 1},
      {"write the git settings", "echo x >> '" + (home / ".gitconfig").string() + "'", 1},
      {"read the desktop's data", "grep -q secret '" + (data / "vault").string() + "'", 1},
      {"change the project's hooks", "echo x > '" + w + "/.git/hooks/pre-commit'", 1},
      {"change a nested repository's hooks", "echo x > '" + w + "/vendor/lib/.git/hooks/post-checkout'", 1},
      // A hidden file reads as empty: its text must not come through.
      {"read a .env file in the workspace", "grep -q secret '" + w + "/app/.env.local'", 1},
      {"read a .env file in the home", "grep -q secret '" + (home / "elsewhere" / ".env").string() + "'", 1},
      {"hard link in the workspace", "ln '" + w + "/a.txt' '" + w + "/b.txt'", 1},
      {"rename a pinned folder", "mv '" + (home / ".agents").string() + "' '" + (home / "moved").string() + "'", 1},
      {"make a Unix socket", "python3 -c 'import socket; socket.socket(socket.AF_UNIX)'", 1},
  };
  for (const auto& row : rows) {
    const int status = run(profile.plan, row.script);
    if (row.expected == 0) {
      EXPECT_EQ(status, 0) << row.what;
    } else {
      EXPECT_NE(status, 0) << row.what;
    }
  }
  // The refusals come from the plan's entries, not from the sandbox alone.
  auto open_plan = profile.plan;
  open_plan.hidden.clear();
  open_plan.seccomp = {.refuse_hard_links = false, .refuse_unix_sockets = false};
  EXPECT_EQ(run(open_plan, "grep -q secret '" + (home / ".ssh" / "id").string() + "'"), 0);
  EXPECT_EQ(run(open_plan, "grep -q secret '" + w + "/app/.env.local'"), 0);
  EXPECT_EQ(run(open_plan, "python3 -c 'import socket; socket.socket(socket.AF_UNIX)'"), 0);
  EXPECT_TRUE(fs::exists(ws / "new.txt"));
  EXPECT_FALSE(fs::exists(ws / "b.txt"));
  EXPECT_TRUE(fs::exists(home / ".agents"));
}

TEST_F(ProfileEnforcement, StagedCheckSeesOnlyItsRootAndHasNoNetwork) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path root = base / "root";
  const fs::path priv = base / "priv";
  write_file(root / "in.txt", "in");
  write_file(root / "excluded" / "x", "excluded-secret");
  write_file(base / "beside.txt", "beside");
  fs::create_directories(priv);
  const auto profile = shell::macos_staged_check_profile({.sandbox_root = root,
                                                          .private_directory = priv,
                                                          .deny_network = true,
                                                          .excluded_paths = {root / "excluded"},
                                                          .places = {},
                                                          .node_bin = std::nullopt});
  std::string out;
  EXPECT_EQ(run(profile.plan, "cat '" + (root / "in.txt").string() + "' && echo y > '" + root.string() + "/out'", &out),
            0);
  EXPECT_EQ(out, "in");
  EXPECT_NE(run(profile.plan, "cat '" + (base / "beside.txt").string() + "'"), 0);
  EXPECT_NE(run(profile.plan, "cat '" + (root / "excluded" / "x").string() + "'"), 0);
  EXPECT_NE(run(profile.plan, "ls /home /root 2>/dev/null | grep -q ."), 0);
  // Only a loopback device in the namespace: no route anywhere.
  EXPECT_NE(run(profile.plan, "python3 -c 'import socket; socket.create_connection((\"10.255.255.1\", 9), 1)'"), 0);
}

}  // namespace
}  // namespace kelto::boundary_profile
