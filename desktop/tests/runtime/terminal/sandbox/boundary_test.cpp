#include "runtime/terminal/sandbox/boundary.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"

namespace kelto::command_boundary {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<fs::path>;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(BoundaryPolicy, BuiltInTextReadsWithItsValues) {
  EXPECT_EQ(kBuiltInPolicyText.size(), 705u);
  EXPECT_TRUE(kBuiltInPolicyText.ends_with("}\n"));
  const auto& policy = command_boundary_policy();
  EXPECT_EQ(policy.schema_version, 1u);
  EXPECT_EQ(policy.ordinary_profile, "kelto-command-ordinary");
  EXPECT_EQ(policy.secrets_profile, "kelto-command-secrets");
  ASSERT_EQ(policy.home_hidden.size(), 26u);
  EXPECT_EQ(policy.home_hidden.front(), ".ssh");
  EXPECT_EQ(policy.home_hidden[13], "Library/Keychains");
  EXPECT_EQ(policy.home_hidden.back(), ".config/systemd/user");
  EXPECT_EQ(policy.home_write_protected,
            (std::vector<std::string>{".gitconfig", ".config/git", ".agents/skills", ".claude/skills"}));
  EXPECT_EQ(policy.skill_parent_folders, (std::vector<std::string>{".agents", ".claude"}));
  EXPECT_EQ(policy.environment_glob, ".env{,.*}");
  EXPECT_EQ(&policy, &command_boundary_policy());
}

TEST(BoundaryPolicy, RefusesAnyDocumentThatIsNotExactlyTheSevenKeys) {
  std::string text(kBuiltInPolicyText);
  const struct {
    std::string document;
    const char* code;
  } cases[] = {
      {std::string(text).insert(1, "\"extra\": 1,"), "json_unknown_key"},
      {std::string(text).insert(1, "\"schema_version\": 1,"), "json_duplicate_key"},
      {"{\"schema_version\": 1}", "json_missing_key"},
      {"[]", "json_type_invalid"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_boundary_policy(c.document);
    ASSERT_FALSE(parsed.has_value()) << c.code;
    EXPECT_EQ(parsed.error(), c.code);
  }
}

TEST(Quote, EscapesBackslashesThenQuotesAndReplacesInvalidBytes) {
  const struct {
    std::string path;
    std::string quoted;
  } cases[] = {
      {"/plain/path", "/plain/path"},
      {"/a\\b", "/a\\\\b"},
      {"/say \"hi\"", "/say \\\"hi\\\""},
      {"/end\\\"", "/end\\\\\\\""},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/bad\xFF", "/bad\xEF\xBF\xBD"},
      // A truncated three-byte sequence is one replacement, not two.
      {"/cut\xE2\x82/x", "/cut\xEF\xBF\xBD/x"},
      {"/sur\xED\xA0\x80", "/sur\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.path), c.quoted) << c.path;
}

TEST(ProtectedLocations, PrivateRootsAreTheHomeLocationsAndAbsoluteVariables) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".kelto");
  fs::create_directories(dir / "data");
  fs::create_directory_symlink(dir / "data", dir / "data-link");
  const auto bare = ProtectedLocations::current(home, Environment::from_entries({"KELTO_HOME=relative"}));
  const fs::path canonical_home = fs::canonical(home);
  Paths expected{home / "Library/Application Support/KELTO", home / "Library/Application Support/KELTO Dev",
                 canonical_home / ".kelto", home / ".kelto-dev"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(bare.private_roots, expected);
  const auto with_data = ProtectedLocations::current(
      home, Environment::from_entries({"KELTO_DATA_ROOT=" + (dir / "data-link").string(),
                                       "KELTO_APP_STATE_DIR=" + (dir / "data").string()}));
  EXPECT_EQ(std::count(with_data.private_roots.begin(), with_data.private_roots.end(), fs::canonical(dir / "data")),
            1);
  EXPECT_EQ(with_data.private_roots.size(), 5u);
}

TEST(ProtectedLocations, PinsEveryFolderAboveAProtectedEntryAndListsHomeEntries) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".claude");
  const auto places = ProtectedLocations::current(home, Environment{});
  EXPECT_EQ(places.parent_pins,
            (Paths{home, home / ".agents", home / ".claude", home / ".config", home / ".config/systemd",
                   home / "Library"}));
  ASSERT_EQ(places.hidden.size(), 26u);
  EXPECT_EQ(places.hidden.front(), home / ".ssh");
  EXPECT_EQ(places.write_protected.front(), home / ".gitconfig");
  EXPECT_TRUE(places.readable_roots.empty());
  EXPECT_EQ(places.pinned_folders, Paths{home / ".claude"});
}

TEST(ProtectedLocations, DaemonSocketsFollowTheEnvironment) {
  testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home);
  auto sockets = [&](std::vector<std::string> entries) {
    return ProtectedLocations::current(home, Environment::from_entries(entries)).daemon_sockets;
  };
  const auto base = sockets({});
  EXPECT_EQ(std::count(base.begin(), base.end(), fs::path("/run/docker.sock")), 1);
  EXPECT_EQ(sockets({"DOCKER_HOST=tcp://127.0.0.1:2375"}), base);
  EXPECT_EQ(sockets({"DOCKER_HOST=unix://relative.sock", "SSH_AUTH_SOCK=relative"}), base);
  EXPECT_EQ(sockets({"DOCKER_HOST=unix:///var/run/docker.sock"}), base);
  const auto more = sockets({"SSH_AUTH_SOCK=/agent/sock", "XDG_RUNTIME_DIR=/xdg", "DOCKER_HOST=unix:///d/s"});
  for (auto expected : {"/agent/sock", "/xdg/docker.sock", "/xdg/podman", "/xdg/gnupg", "/d/s"}) {
    EXPECT_EQ(std::count(more.begin(), more.end(), fs::path(expected)), 1) << expected;
  }
  EXPECT_TRUE(std::is_sorted(more.begin(), more.end()));
}

TEST(GitPointer, ReadsOnlyAGitdirFirstLine) {
  EXPECT_EQ(gitdir_pointer("gitdir: ../x/.git/worktrees/a\n"), "../x/.git/worktrees/a");
  EXPECT_EQ(gitdir_pointer("gitdir:/abs\r\nmore"), "/abs");
  EXPECT_EQ(gitdir_pointer("gitdir:"), "");
  EXPECT_EQ(gitdir_pointer("\ngitdir: /x"), std::nullopt);
  EXPECT_EQ(gitdir_pointer("GITDIR: /x"), std::nullopt);
  EXPECT_EQ(gitdir_pointer("gitdi"), std::nullopt);
}

TEST(ProjectProtection, ALinkedWorktreeProtectsItsGitFolderAndTheCommonFolder) {
  testing::TempDir dir;
  const fs::path main_git = dir / "main" / ".git";
  const fs::path worktree_git = main_git / "worktrees" / "feature";
  fs::create_directories(worktree_git);
  write(worktree_git / "commondir", "../..\n");
  const fs::path workspace = dir / "feature";
  write(workspace / ".git", "gitdir: " + worktree_git.string() + "\n");
  fs::create_directories(workspace / "src");
  fs::create_directories(workspace / ".agents");

  const auto found = project_protection(workspace / "src");
  const fs::path common = fs::canonical(main_git);
  const fs::path own = fs::canonical(worktree_git);
  const fs::path pointer = fs::canonical(workspace) / ".git";
  EXPECT_EQ(found.protected_paths,
            (Paths{common / "hooks", common / "config", common / "config.worktree", common / "commondir",
                   own / "hooks", own / "config", own / "config.worktree", own / "commondir", pointer,
                   workspace / "src" / ".agents/skills", workspace / "src" / ".claude/skills"}));
  EXPECT_EQ(found.pinned_paths, (Paths{common, own, pointer}));

  // The skill folder found beside the workspace itself is pinned.
  EXPECT_EQ(project_protection(workspace).pinned_paths.back(), workspace / ".agents");
}

TEST(ProjectProtection, NoGitOrAnUnreadablePointerLeavesOnlyWhatIsThere) {
  testing::TempDir dir;
  const fs::path plain = dir / "plain";
  fs::create_directories(plain);
  // The temporary folder may itself sit in a repository; only a tree of our
  // own shows "nothing above".
  const auto none = project_protection(plain);
  if (std::none_of(none.pinned_paths.begin(), none.pinned_paths.end(),
                   [](const fs::path& p) { return p.filename() == ".git"; })) {
    EXPECT_EQ(none.protected_paths, (Paths{plain / ".agents/skills", plain / ".claude/skills"}));
    EXPECT_TRUE(none.pinned_paths.empty());
  }

  const fs::path blank = dir / "blank";
  write(blank / ".git", "\ngitdir: /somewhere\n");
  const auto pointer = fs::canonical(blank) / ".git";
  const auto found = project_protection(blank);
  EXPECT_EQ(found.protected_paths, (Paths{pointer, blank / ".agents/skills", blank / ".claude/skills"}));
  EXPECT_EQ(found.pinned_paths, Paths{pointer});

  // A socket named .git is an entry but neither folder nor pointer file.
  const fs::path odd = dir / "odd";
  fs::create_directories(odd);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (odd / ".git").string();
  ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
  const auto socket_found = project_protection(odd);
  EXPECT_EQ(socket_found.protected_paths, (Paths{odd / ".agents/skills", odd / ".claude/skills"}));
  EXPECT_EQ(socket_found.pinned_paths, Paths{fs::canonical(odd) / ".git"});
}

}  // namespace
}  // namespace kelto::command_boundary
