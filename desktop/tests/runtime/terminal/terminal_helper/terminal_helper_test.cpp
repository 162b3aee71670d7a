// Locating and vouching for the terminal helper, with real files: packaged
// helpers laid out in a temporary runtime root, and real development builds
// with the system compiler.

#include "runtime/terminal/terminal_helper/terminal_helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kelto_test_support/temp_dir.hpp"
#include "runtime/terminal/terminal_helper/launch_services.hpp"
#include "runtime/terminal/resource_limits.hpp"

namespace kelto::terminal_helper {
namespace {
namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

HostSurroundings with(const std::vector<std::string>& entries) {
  return HostSurroundings{.environment = Environment::from_entries(entries), .sandbox_available = [] { return true; }};
}

// Puts a copy of the file in its place: the same bytes under a new inode.
void replace_with_copy(const fs::path& path) {
  const fs::path copy = path.string() + ".new";
  write_file(copy, read_file(path), 0700);
  fs::rename(copy, path);
}

// A packaged runtime root holding a helper file.
struct Packaged {
  testing::TempDir dir;
  fs::path helper = dir / "runtime" / "terminal-helper" / "kelto-terminal-helper";

  Packaged() {
    fs::create_directories(helper.parent_path());
    write_file(helper, "#!/bin/sh\nexit 0\n", 0700);
  }

  [[nodiscard]] HostSurroundings surroundings() const {
    return with({"KELTO_PACKAGED_APP=1", "KELTO_PACKAGED_RUNTIME_ROOT=" + (dir / "runtime").string()});
  }
};

TEST(TerminalHelperHost, PackagedHelperMustBeAPrivateExecutableFile) {
  Packaged packaged;
  auto found = agent_shell_host(packaged.surroundings());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, packaged.helper);

  struct Case {
    const char* what;
    mode_t mode;
  };
  for (const Case& c : {Case{"group-writable", 0775}, Case{"world-writable", 0702}, Case{"not executable", 0600}}) {
    ASSERT_EQ(::chmod(packaged.helper.c_str(), c.mode), 0);
    auto refused = agent_shell_host(packaged.surroundings());
    ASSERT_FALSE(refused) << c.what;
    EXPECT_EQ(refused.error(), "terminal_permission_host_unavailable") << c.what;
  }
  ASSERT_EQ(::chmod(packaged.helper.c_str(), 0700), 0);

  // A link to a valid helper is refused.
  const fs::path real = packaged.dir / "real-helper";
  fs::rename(packaged.helper, real);
  fs::create_symlink(real, packaged.helper);
  auto linked = agent_shell_host(packaged.surroundings());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "terminal_permission_host_unavailable");

  fs::remove(packaged.helper);
  auto missing = agent_shell_host(packaged.surroundings());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "terminal_permission_host_unavailable");
}

TEST(TerminalHelperHost, OnlyTheExactPackagedFlagSelectsThePackagedHelper) {
  Packaged packaged;
  // Any other value is a development build, which here has no home to
  // build in.
  for (const char* value : {"true", "11", ""}) {
    auto host = agent_shell_host(with({std::string("KELTO_PACKAGED_APP=") + value,
                                       "KELTO_PACKAGED_RUNTIME_ROOT=" + (packaged.dir / "runtime").string(),
                                       "HOME=relative"}));
    ASSERT_FALSE(host) << value;
    EXPECT_EQ(host.error(), "terminal_home_unavailable") << value;
  }
}

TEST(TerminalHelperHost, OwnerIdsAreCheckedBeforeAnyRevision) {
  Packaged packaged;
  struct Case {
    std::string owner;
    bool valid;
  };
  const Case cases[] = {
      {std::string(256, 'a'), true},  {std::string(257, 'a'), false}, {"", false},
      {"owner\twith tab", false},     {"owner\x7f", false},           {"ow\xc3\xa9ner \xe2\x9c\x93", true},
  };
  for (const auto& c : cases) {
    auto revision = command_attestation_owner_revision(packaged.surroundings(), c.owner);
    auto launch = LaunchHelper::current(packaged.surroundings(), c.owner);
    if (c.valid) {
      ASSERT_TRUE(revision) << revision.error();
      EXPECT_EQ(revision->size(), 64U);
      EXPECT_EQ(revision->find_first_not_of("0123456789abcdef"), std::string::npos);
      ASSERT_TRUE(launch) << launch.error();
    } else {
      ASSERT_FALSE(revision) << c.owner;
      EXPECT_EQ(revision.error(), "terminal_request_invalid");
      ASSERT_FALSE(launch);
      EXPECT_EQ(launch.error(), "terminal_request_invalid");
    }
  }
}

TEST(TerminalHelperHost, RevisionBindsTheOwnerAndTheHelperFile) {
  Packaged packaged;
  auto surroundings = packaged.surroundings();
  auto first = command_controls_owner_revision(surroundings, "owner-a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(command_controls_owner_revision(surroundings, "owner-a").value(), *first);
  EXPECT_NE(command_controls_owner_revision(surroundings, "owner-b").value(), *first);

  // The same bytes in a new file are another helper.
  replace_with_copy(packaged.helper);
  EXPECT_NE(command_controls_owner_revision(surroundings, "owner-a").value(), *first);

  // Every refusal of the revision itself is the controls code; a helper
  // that cannot be located keeps the location's code.
  auto without_sandbox = surroundings;
  without_sandbox.sandbox_available = [] { return false; };
  EXPECT_EQ(command_controls_owner_revision(without_sandbox, "owner-a").error(),
            "terminal_command_controls_unavailable");
  EXPECT_EQ(command_attestation_owner_revision(without_sandbox, "owner-a").error(),
            "terminal_command_attestation_unavailable");
  write_file(packaged.helper, "", 0700);
  EXPECT_EQ(command_controls_owner_revision(surroundings, "owner-a").error(), "terminal_command_controls_unavailable");
  fs::remove(packaged.helper);
  EXPECT_EQ(command_controls_owner_revision(surroundings, "owner-a").error(), "terminal_permission_host_unavailable");
}

TEST(TerminalHelperHost, LaunchHelperNoLongerMatchesAReplacedHelper) {
  Packaged packaged;
  auto launch = LaunchHelper::current(packaged.surroundings(), "Owner");
  ASSERT_TRUE(launch) << launch.error();
  EXPECT_EQ((*launch)->path(), packaged.helper);
  EXPECT_TRUE((*launch)->revalidate());
  EXPECT_TRUE((*launch)->owner_revision("Owner"));
  EXPECT_EQ((*launch)->owner_revision("owner").error(), "terminal_command_attestation_unavailable");

  replace_with_copy(packaged.helper);
  EXPECT_EQ((*launch)->revalidate().error(), "terminal_command_attestation_unavailable");
  EXPECT_EQ((*launch)->owner_revision("Owner").error(), "terminal_command_attestation_unavailable");
}

TEST(TerminalHelperHost, CarriesTheHelperSourceAndTemplateOfTheTree) {
  EXPECT_EQ(helper_source(), read_file(KELTO_TERMINAL_HELPER_SOURCE));
  EXPECT_EQ(property_list_template(), read_file(KELTO_TERMINAL_HELPER_TEMPLATE));
  auto plist = development_property_list("com.example.helper");
  EXPECT_EQ(plist.find("{identifier}"), std::string::npos);
  EXPECT_NE(plist.find("<string>com.example.helper</string>"), std::string::npos);
  EXPECT_TRUE(plist.ends_with("</plist>"));
}

TEST(TerminalHelperHost, BuildFolderFollowsTheDataRootThenTheHomes) {
  testing::TempDir home;
  struct Case {
    std::optional<std::string> data_root;
    std::optional<std::string> kelto_home;
    fs::path expected;
  };
  const Case cases[] = {
      {"/data", "/kelto", "/data/runtime/terminal-helper"},
      {"relative", "/kelto", "/kelto/runtime/terminal-helper"},
      {std::nullopt, "kelto", fs::canonical(home.path()) / ".kelto-dev" / "runtime" / "terminal-helper"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> entries{"HOME=" + home.path().string()};
    if (c.data_root) entries.push_back("KELTO_DATA_ROOT=" + *c.data_root);
    if (c.kelto_home) entries.push_back("KELTO_HOME=" + *c.kelto_home);
    auto folder = development_build_directory(with(entries));
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.expected);
  }
  auto homeless = with({"HOME=relative/home"});
  EXPECT_EQ(development_build_directory(homeless).error(), "terminal_home_unavailable");
  EXPECT_EQ(agent_shell_host(homeless).error(), "terminal_home_unavailable");
}

TEST(TerminalHelperHost, DevelopmentBuildCompilesStampsAndReusesTheHelper) {
  testing::TempDir data;
  auto s = with({"KELTO_DATA_ROOT=" + data.path().string()});
  const fs::path folder = data / "runtime" / "terminal-helper";

  auto built = agent_shell_host(s);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(*built, folder / "kelto-terminal-helper");
  struct stat info {};
  ASSERT_EQ(::stat(built->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700U);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0U);
  const std::string plist = development_property_list(development_identifier());
  EXPECT_EQ(read_file(folder / "source-build.sha256"), build_stamp(helper_source(), plist).value());
  // Only the helper and its stamp are left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 2U);

  // The built helper is the real one, its identity in its own section.
  const fs::path dumped = data / "plist";
  const std::string dump = "objcopy --dump-section .kelto_info_plist=" + dumped.string() + " " + built->string() +
                           " " + (data / "copy").string();
  ASSERT_EQ(std::system(dump.c_str()), 0);
  EXPECT_EQ(read_file(dumped), plist);
  const std::string run = built->string() + " /bin/sh -c 'exit 5'";
  int status = std::system(run.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);

  // A helper whose stamp does not read back exactly is built again.
  testing::TempDir other;
  auto elsewhere = with({"KELTO_DATA_ROOT=" + other.path().string()});
  fs::create_directories(other / "runtime" / "terminal-helper");
  fs::copy_file(*built, other / "runtime" / "terminal-helper" / "kelto-terminal-helper");
  write_file(other / "runtime" / "terminal-helper" / "source-build.sha256",
             build_stamp(helper_source(), plist).value() + "\n", 0600);
  auto rebuilt = agent_shell_host(elsewhere);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(read_file(other / "runtime" / "terminal-helper" / "source-build.sha256"),
            build_stamp(helper_source(), plist).value());

  // With a current stamp the helper is taken as it is.
  testing::TempDir third;
  auto current = with({"KELTO_DATA_ROOT=" + third.path().string()});
  fs::create_directories(third / "runtime" / "terminal-helper");
  fs::copy_file(*built, third / "runtime" / "terminal-helper" / "kelto-terminal-helper");
  write_file(third / "runtime" / "terminal-helper" / "source-build.sha256",
             build_stamp(helper_source(), plist).value(), 0600);
  struct stat kept {};
  ASSERT_EQ(::stat((third / "runtime" / "terminal-helper" / "kelto-terminal-helper").c_str(), &kept), 0);
  auto reused = agent_shell_host(current);
  ASSERT_TRUE(reused) << reused.error();
  struct stat after {};
  ASSERT_EQ(::stat(reused->c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, kept.st_ino);

  // An owner revision over the built helper.
  EXPECT_TRUE(command_attestation_owner_revision(s, "owner"));
}

}  // namespace
}  // namespace kelto::terminal_helper

namespace kelto::terminal_helper {
namespace {

// What "terminal_attestation_owner" answers for a session: the session's
// launch services give the revision of the helper for the session's owner.
TEST(TerminalHelperHost, SessionLaunchServicesAnswerTheOwnerRevision) {
  Packaged packaged;
  HelperLaunchServices services([&] { return packaged.surroundings(); });
  auto revision = services.command_controls_owner_revision("session-1");
  ASSERT_TRUE(revision);
  EXPECT_EQ(*revision, command_attestation_owner_revision(packaged.surroundings(), "session-1").value());
  ::chmod(packaged.helper.c_str(), 0770);
  EXPECT_EQ(services.command_controls_owner_revision("session-1"), std::nullopt);
}

// What a terminal start remembers reaches the next shell launched with
// the same user environment.
TEST(TerminalHelperHost, SessionLaunchServicesRememberLaunchResources) {
  HelperLaunchServices services([] { return HostSurroundings{}; });
  services.remember_launch_resources("revision-of-services", {.memory_limit_percent = 50});
  auto found = terminal::launch_resources("revision-of-services");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->memory_limit_percent, 50);
}

}  // namespace
}  // namespace kelto::terminal_helper
