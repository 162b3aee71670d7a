// Command controls on real trees: the form checks, binding and re-checking
// pinned identities, the links and hard links a denied or closed tree may
// not hold, the exact profile text, and the plan run by the real kernel
// sandbox.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelto_platform/sandbox_runner.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "../support/sandboxed_shell.hpp"
#include "runtime/terminal/controls/command_controls.hpp"

namespace kelto::command_controls {
namespace {

namespace fs = std::filesystem;
using runtime_control::CommandControls;
using runtime_control::FileAccessRule;

const std::string kRevision(64, 'a');

void write_file(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

CommandControls record() {
  CommandControls out;
  out.native_owner_revision = kRevision;
  return out;
}

TerminalStartRequest boundary_request() {
  TerminalStartRequest request;
  request.agent_boundary = runtime_control::AgentBoundary::inside;
  return request;
}

TEST(ControlsValidation, ShapeRevisionGrantsAndSelectionForm) {
  TerminalStartRequest staged;
  staged.start.sandbox_root = "/work";
  staged.start.deny_network = true;
  auto staged_ok = record();
  staged_ok.deny_network = true;
  staged_ok.file_access = FileAccessControls{};

  struct Case {
    const char* name;
    std::function<void(CommandControls&, TerminalStartRequest&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"nothing restricted under a boundary", [](auto&, auto&) {}, false},
      {"only grants restrict", [](auto& c, auto&) { c.temporary_grants = {std::string(64, 'b')}; }, true},
      {"empty read roots restrict", [](auto& c, auto&) { c.read_roots = std::vector<std::string>{}; }, true},
      {"boundary with a sandbox root", [](auto& c, auto& r) { c.read_only = true; r.start.sandbox_root = "/w"; }, false},
      {"boundary with the request's network cut", [](auto& c, auto& r) { c.read_only = true; r.start.deny_network = true; }, false},
      {"upper-case revision", [](auto& c, auto&) { c.read_only = true; c.native_owner_revision[10] = 'A'; }, false},
      {"short revision", [](auto& c, auto&) { c.read_only = true; c.native_owner_revision.pop_back(); }, false},
      {"129 grants", [](auto& c, auto&) {
         for (int i = 0; i < 129; ++i) {
           auto g = std::string(61, '0') + std::to_string(100 + i);
           c.temporary_grants.push_back(g);
         }
       }, false},
      {"128 grants", [](auto& c, auto&) {
         for (int i = 0; i < 128; ++i) c.temporary_grants.push_back(std::string(61, '0') + std::to_string(100 + i));
       }, true},
      {"grant twice", [](auto& c, auto&) { c.temporary_grants = {std::string(64, 'c'), std::string(64, 'c')}; }, false},
      {"dot-dot segment", [](auto& c, auto&) { c.denied_reads = {"/a/../b"}; }, false},
      {"dot, empty segment, trailing slash", [](auto& c, auto&) { c.denied_reads = {"/a/./b//c/"}; }, true},
      {"leading space", [](auto& c, auto&) { c.denied_reads = {" /a"}; }, false},
      {"two leading slashes", [](auto& c, auto&) { c.denied_reads = {"//a"}; }, false},
      {"relative", [](auto& c, auto&) { c.denied_reads = {"a"}; }, false},
      {"bidirectional override", [](auto& c, auto&) { c.denied_reads = {"/a\u202eb"}; }, false},
      {"control character", [](auto& c, auto&) { c.denied_reads = {"/a\x01"}; }, false},
      {"same root twice", [](auto& c, auto&) { c.read_roots = std::vector<std::string>{"/a", "/a"}; }, false},
      {"same path in both lists", [](auto& c, auto&) { c.read_roots = std::vector<std::string>{"/a"}; c.denied_reads = {"/a"}; }, true},
      {"65 read roots", [](auto& c, auto&) {
         c.read_roots = std::vector<std::string>{};
         for (int i = 0; i < 65; ++i) c.read_roots->push_back("/r" + std::to_string(i));
       }, false},
      {"path of 4097 bytes", [](auto& c, auto&) { c.denied_reads = {"/" + std::string(4096, 'p')}; }, false},
      {"list over 16384 bytes", [](auto& c, auto&) {
         for (int i = 0; i < 5; ++i) c.denied_reads.push_back("/" + std::to_string(i) + std::string(3500, 'p'));
       }, false},
      {"65 file access rules", [](auto& c, auto&) {
         c.file_access = FileAccessControls{};
         for (int i = 0; i < 65; ++i) c.file_access->rules.push_back({"/f" + std::to_string(i), PathAccess::read});
       }, false},
  };
  for (const auto& each : cases) {
    auto controls = record();
    auto request = boundary_request();
    each.change(controls, request);
    EXPECT_EQ(validate(controls, request).has_value(), each.valid) << each.name;
    if (!each.valid) {
      EXPECT_EQ(validate(controls, request).error(), "terminal_request_invalid") << each.name;
    }
  }

  EXPECT_TRUE(validate(staged_ok, staged).has_value());
  auto no_rules = staged_ok;
  no_rules.file_access.reset();
  auto network_on = staged_ok;
  network_on.deny_network = false;
  for (const auto* refused : {&no_rules, &network_on}) EXPECT_FALSE(validate(*refused, staged).has_value());
}

class ReadBindingTree : public ::testing::Test {
 protected:
  void SetUp() override { root = fs::canonical(dir.path()); }
  testing::TempDir dir;
  fs::path root;
};

TEST_F(ReadBindingTree, ResolvesPinsAndCatchesChanges) {
  fs::create_directories(root / "data" / "inner");
  fs::create_directory_symlink(root / "data", root / "alias");
  auto bound = ReadBinding::resolve(std::vector<std::string>{(root / "data").string(), (root / "alias").string()}, {});
  ASSERT_TRUE(bound.has_value() && bound->has_value());
  ASSERT_EQ((*bound)->roots->size(), 1u);  // two names of one folder
  EXPECT_EQ((*bound)->roots->front(), root / "data");
  EXPECT_TRUE(ReadBinding::revalidate((*bound)->pins).has_value());

  // No selection, no binding.
  auto none = ReadBinding::resolve(std::nullopt, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A changed mode of a folder above a root breaks the pins.
  fs::permissions(root, fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(ReadBinding::revalidate((*bound)->pins).error(), "terminal_command_controls_unavailable");
}

TEST_F(ReadBindingTree, DeniedTreesMayNotLeadOutside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& denied)> build;
    bool binds;
  };
  const fs::path outside = root / "outside.txt";
  write_file(outside);
  const std::vector<Case> cases = {
      {"plain tree", [](const fs::path& d) { write_file(d / "a" / "b"); }, true},
      {"link to a file outside", [&](const fs::path& d) { fs::create_symlink(outside, d / "l"); }, false},
      {"link within the tree", [](const fs::path& d) {
         write_file(d / "t");
         fs::create_symlink(d / "t", d / "l");
       }, true},
      {"hard link", [&](const fs::path& d) {
         write_file(d / "h");
         fs::create_hard_link(d / "h", root / "second-name");
       }, false},
      {"fifo", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "p").c_str(), 0600), 0); }, true},
  };
  int n = 0;
  for (const auto& each : cases) {
    const fs::path denied = root / ("denied" + std::to_string(n++));
    fs::create_directories(denied);
    each.build(denied);
    auto bound = ReadBinding::resolve(std::nullopt, {denied.string()});
    EXPECT_EQ(bound.has_value(), each.binds) << each.name;
    if (!bound) {
      EXPECT_EQ(bound.error(), "terminal_command_controls_unavailable") << each.name;
    }
  }
  auto missing = ReadBinding::resolve(std::nullopt, {(root / "missing").string()});
  EXPECT_FALSE(missing.has_value());
}

TEST_F(ReadBindingTree, DeniedTreeOverTheEntryLimitFails) {
  const fs::path denied = root / "big";
  fs::create_directories(denied);
  for (std::size_t i = 0; i < kMaxScanEntries; ++i) std::ofstream(denied / std::to_string(i));
  EXPECT_FALSE(ReadBinding::resolve(std::nullopt, {denied.string()}).has_value());
  fs::remove(denied / "0");
  fs::remove(denied / "1");
  EXPECT_TRUE(ReadBinding::resolve(std::nullopt, {denied.string()}).has_value());
}

TEST(ReadBindingFingerprint, PresenceOfRootsAndFieldEncoding) {
  ReadBinding without;
  ReadBinding empty_roots;
  empty_roots.roots = std::vector<fs::path>{};
  EXPECT_NE(ReadBinding::semantic_fingerprint(without), ReadBinding::semantic_fingerprint(empty_roots));

  // A one-byte field is 9 bytes: the length as 8 big-endian bytes, the byte.
  Sha256 by_field;
  ReadBinding::field(by_field, "z");
  EXPECT_EQ(by_field.finish(), sha256_hex(std::string("\0\0\0\0\0\0\0\1z", 9)));
}

TEST(ControlsProfile, ReadOnlyAndNetworkTextInOrder) {
  auto controls = Controls{.record = record(), .read_binding = {}, .access_binding = {}, .reach_write_paths = {}};
  controls.record.read_only = true;
  controls.record.deny_network = true;
  const std::string text = restrict_macos_profile("P ", controls, "/s/q\"t");
  EXPECT_EQ(text,
            "P (deny job-creation) (deny mach-register) (deny mach-priv-task-port) (deny mach-priv-host-port) (deny "
            "appleevent-send) (deny network-outbound (remote unix-socket)) (deny mach-lookup) "
            "(deny file-write* (require-all (require-not (subpath \"/s/q\\\"t\")) (require-not (literal \"/dev/null\")) "
            "(require-not (literal \"/dev/zero\")) (require-not (literal \"/dev/ptmx\")) (require-not (regex "
            "#\"^/dev/(tty|ttys|fd/|std)\")))) (deny appleevent-send) (deny file-link) (deny network*) ");

  // Grants alone add nothing.
  auto grants_only = Controls{.record = record(), .read_binding = {}, .access_binding = {}, .reach_write_paths = {}};
  grants_only.record.temporary_grants = {std::string(64, 'd')};
  EXPECT_EQ(restrict_macos_profile("P ", grants_only, "/s"), "P ");
}

TEST_F(ReadBindingTree, ReadRestrictionsTextAndRefusals) {
  fs::create_directories(root / "proj" / "src");
  fs::create_directories(root / "session");
  auto controls = Controls{.record = record(), .read_binding = {}, .access_binding = {}, .reach_write_paths = {}};
  controls.record.read_roots = std::vector<std::string>{(root / "proj" / "src").string()};

  // Never attested: refused.
  EXPECT_EQ(restrict_reads(controls, "", root / "session", {}).error(), "terminal_command_controls_unavailable");
  EXPECT_FALSE(revalidate_reads(controls).has_value());

  auto attested = attest_reads(controls);
  ASSERT_TRUE(attested.has_value());
  EXPECT_TRUE(revalidate_reads(*attested).has_value());
  auto text = restrict_reads(*attested, "", root / "session", {});
  ASSERT_TRUE(text.has_value());
  const std::string src = (root / "proj" / "src").string();
  EXPECT_TRUE(text->starts_with("(deny file-read* (require-all (require-not (subpath \"" + src +
                                "\")) (require-not (subpath \"" + (root / "session").string() + "\")) "));
  // The folders above the root stay walkable but not listable.
  std::string ways;
  for (fs::path folder = root / "proj"; folder != folder.root_path(); folder = folder.parent_path()) {
    ways = " (literal \"" + folder.string() + "\")" + ways;
  }
  EXPECT_NE(text->find("(deny file-read-data file-read-xattr" + ways + ") "), std::string::npos) << *text;
  EXPECT_NE(text->find("(deny file-write-unlink (literal \"" + src + "\")) "), std::string::npos);
  EXPECT_TRUE(text->ends_with("(deny file-link) "));

  // The session folder inside a denied tree is refused.
  auto denying = controls;
  denying.record.read_roots.reset();
  denying.record.denied_reads = {root.string()};
  auto denied = attest_reads(denying);
  ASSERT_TRUE(denied.has_value());
  EXPECT_EQ(restrict_reads(*denied, "", root / "session", {}).error(), "terminal_command_controls_unavailable");
}

TEST_F(ReadBindingTree, FileAccessNestedRulesAndLinks) {
  fs::create_directories(root / "p" / "q" / "r");
  fs::create_directories(root / "s");
  FileAccessControls rules{{{(root / "p").string(), PathAccess::none}, {(root / "p/q/r").string(), PathAccess::write}}};
  auto binding = attest_file_access(rules);
  ASSERT_TRUE(binding.has_value());
  boundary_profile::ProfileWriter writer(platform::SandboxRoot::read_only_host);
  ASSERT_TRUE(restrict_file_access(*binding, writer, root / "s", {}).has_value());
  const std::string p = (root / "p").string();
  const std::string q = (root / "p" / "q").string();
  const std::string r = (root / "p" / "q" / "r").string();
  EXPECT_NE(writer.text().find("(deny file-read* file-write* (require-all (subpath \"" + p +
                               "\") (require-not (subpath \"" + r + "\")) (require-not (literal \"" + p +
                               "\")) (require-not (literal \"" + q + "\")) )) (deny file-read-data file-read-xattr "
                               "file-write* (literal \"" + p + "\") (literal \"" + q + "\")) "),
            std::string::npos)
      << writer.text();

  // Two names of one path keep the lower access.
  FileAccessControls same{{{(root / "s").string(), PathAccess::write}, {(root / "s/").string(), PathAccess::read}}};
  auto merged = attest_file_access(same);
  ASSERT_TRUE(merged.has_value());
  ASSERT_EQ(merged->resolved_rules.size(), 1u);
  EXPECT_EQ(merged->resolved_rules.front().access, PathAccess::read);

  // Links inside rule trees.
  write_file(root / "loose.txt");
  fs::create_directories(root / "loose");
  fs::create_directories(root / "ro");
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
    bool attests;
  };
  const std::vector<Case> cases = {
      {"closed tree to a read tree", root / "p" / "to-ro", root / "ro", false},
      {"closed tree to a loose file", root / "p" / "to-file", root / "loose.txt", true},
      {"closed tree to a loose folder", root / "p" / "to-dir", root / "loose", false},
      {"write tree to a write tree", root / "p" / "q" / "r" / "self", root / "p" / "q" / "r", false},
  };
  for (const auto& each : cases) {
    fs::create_symlink(each.target, each.link);
    FileAccessControls linked{{{p, PathAccess::none}, {r, PathAccess::write}, {(root / "ro").string(), PathAccess::read}}};
    EXPECT_EQ(attest_file_access(linked).has_value(), each.attests) << each.name;
    fs::remove(each.link);
  }

  // A read rule holding the session folder cannot be written into a profile.
  FileAccessControls over_session{{{root.string(), PathAccess::read}}};
  auto wide = attest_file_access(over_session);
  ASSERT_TRUE(wide.has_value());
  boundary_profile::ProfileWriter refused(platform::SandboxRoot::read_only_host);
  EXPECT_FALSE(restrict_file_access(*wide, refused, root / "s", {}).has_value());
}

// ---------------------------------------------------------------- enforced

int run(const platform::SandboxPlan& plan, const std::string& script) { return testing::run_sandboxed(plan, script); }

TEST_F(ReadBindingTree, PlanEnforcesReadRootsDeniedReadsAndReadOnly) {
  if (auto available = platform::SandboxRunner().availability(); !available) {
    GTEST_SKIP() << "no sandbox here: " << available.error().code();
  }
  write_file(root / "proj" / "src" / "main.c", "code");
  write_file(root / "proj" / "src" / "secret" / "key", "key");
  write_file(root / "proj" / "notes.txt", "notes");
  fs::create_directories(root / "session");
  auto controls = Controls{.record = record(), .read_binding = {}, .access_binding = {}, .reach_write_paths = {}};
  controls.record.read_only = true;
  controls.record.read_roots = std::vector<std::string>{(root / "proj" / "src").string()};
  controls.record.denied_reads = {(root / "proj" / "src" / "secret").string()};
  auto attested = attest_reads(controls);
  ASSERT_TRUE(attested.has_value());

  boundary_profile::ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.writable(root);  // what a boundary would have left writable
  restrict_macos_profile(writer, *attested, root / "session");
  ASSERT_TRUE(restrict_reads(writer, *attested, root / "session", {}).has_value());
  const auto plan = std::move(writer).finish().plan;

  const std::string src = (root / "proj" / "src").string();
  struct Row {
    const char* name;
    std::string script;
    int status;
  };
  const std::vector<Row> rows = {
      {"read a root", "cat " + src + "/main.c", 0},
      {"read beside a root", "cat " + (root / "proj" / "notes.txt").string(), 1},
      {"read a denied file", "cat " + src + "/secret/key", 1},
      {"write in a root under read-only", "echo x > " + src + "/new", 1},
      {"write in the session folder", "echo x > " + (root / "session" / "out").string(), 0},
      {"rename a pinned folder", "mv " + src + " " + (root / "session" / "moved").string(), 1},
      {"hard link", "ln " + (root / "session" / "out").string() + " " + (root / "session" / "l").string(), 1},
  };
  for (const auto& row : rows) {
    const int got = run(plan, row.script + " 2>/dev/null");
    if (row.status == 0) {
      EXPECT_EQ(got, 0) << row.name;
    } else {
      EXPECT_NE(got, 0) << row.name;
    }
  }
}

TEST_F(ReadBindingTree, PlanEnforcesFileAccessLevelsAndNetworkCut) {
  if (auto available = platform::SandboxRunner().availability(); !available) {
    GTEST_SKIP() << "no sandbox here: " << available.error().code();
  }
  write_file(root / "closed" / "hidden.txt", "no");
  write_file(root / "closed" / "open" / "seen.txt", "yes");
  write_file(root / "docs" / "read.txt", "read");
  write_file(root / "loose.txt", "loose");
  fs::create_directories(root / "out");
  fs::create_directories(root / "session");
  auto controls = Controls{.record = record(), .read_binding = {}, .access_binding = {}, .reach_write_paths = {}};
  controls.record.deny_network = true;
  controls.record.file_access = FileAccessControls{{{(root / "closed").string(), PathAccess::none},
                                                    {(root / "closed" / "open").string(), PathAccess::read},
                                                    {(root / "docs").string(), PathAccess::read},
                                                    {(root / "out").string(), PathAccess::write}}};
  // Bound only when attested.
  EXPECT_EQ(revalidate_reads(controls).error(), "terminal_command_controls_unavailable");
  auto attested = attest_reads(controls);
  ASSERT_TRUE(attested.has_value());
  ASSERT_TRUE(revalidate_reads(*attested).has_value());

  boundary_profile::ProfileWriter writer(platform::SandboxRoot::read_only_host);
  writer.writable("/");  // the person's own reach, as outside a boundary
  restrict_macos_profile(writer, *attested, root / "session");
  ASSERT_TRUE(restrict_reads(writer, *attested, root / "session", {}).has_value());
  const auto plan = std::move(writer).finish().plan;
  EXPECT_EQ(plan.network, platform::SandboxNetwork::none);

  struct Row {
    const char* name;
    std::string script;
    bool works;
  };
  const std::vector<Row> rows = {
      {"read a closed tree", "cat " + (root / "closed" / "hidden.txt").string(), false},
      {"read a read rule nested in a closed one", "cat " + (root / "closed/open/seen.txt").string(), true},
      {"read a read rule", "cat " + (root / "docs" / "read.txt").string(), true},
      {"write a read rule", "echo x > " + (root / "docs" / "new").string(), false},
      {"write a write rule", "echo x > " + (root / "out" / "new").string(), true},
      {"write the session folder", "echo x > " + (root / "session" / "new").string(), true},
      {"read outside every rule", "cat " + (root / "loose.txt").string(), false},
      {"write outside every rule", "echo x > " + (root / "elsewhere").string(), false},
  };
  for (const auto& row : rows) {
    const int got = run(plan, row.script + " 2>/dev/null");
    EXPECT_EQ(got == 0, row.works) << row.name;
  }
}

}  // namespace
}  // namespace kelto::command_controls
