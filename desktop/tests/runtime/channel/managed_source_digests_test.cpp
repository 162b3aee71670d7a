// The development source digests: JSON text digests against hand-written
// texts, the file digest of a file that grows while it is read, and the
// checkout digest of real git repositories built here.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "kelto_core/sha256.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/families/managed/source_digests.hpp"
#include "source_checkout_support.hpp"

namespace kelto::runtime_control::managed::source_digests {
namespace {

namespace fs = std::filesystem;

std::string sha(std::string_view bytes) { return sha256_hex(bytes).value(); }

using testing::write_file;

TEST(SourceJsonDigest, DigestsTheSortedTextWithEscapesFromU0080) {
  struct Case {
    const char* name;
    json::Value value;
    std::string text;
  };
  json::Value unsorted = json::Object{};
  unsorted.push("zeta", 1);
  unsorted.push("Zeta", json::Array{"a\"b\\c\n"});
  unsorted.push("alpha", -2);
  const std::vector<Case> cases = {
      {"e acute as its escape", json::Array{"\xc3\xa9"}, "[\"\\u00e9\"]"},
      {"U+007F raw", json::Array{"\x7f"}, "[\"\x7f\"]"},
      {"beyond U+FFFF as surrogates", json::Array{"\xf0\x9f\x98\x80"}, "[\"\\ud83d\\ude00\"]"},
      {"members by their bytes, standard escapes", unsorted,
       "{\"Zeta\":[\"a\\\"b\\\\c\\n\"],\"alpha\":-2,\"zeta\":1}"},
  };
  for (const auto& c : cases) {
    auto digest = json_digest(c.value);
    ASSERT_TRUE(digest) << c.name;
    EXPECT_EQ(*digest, sha(c.text)) << c.name;
  }
  // The lists and maps of texts are the same JSON values.
  EXPECT_EQ(json_digest(std::vector<std::string>{"/usr/bin/python3", "-m"}).value(),
            sha("[\"/usr/bin/python3\",\"-m\"]"));
  EXPECT_EQ(json_digest(std::map<std::string, std::string>{{"team", "\xc3\xa9"}, {"info", "x"}}).value(),
            sha("{\"info\":\"x\",\"team\":\"\\u00e9\"}"));
  // A lone byte would otherwise write the same text as the character it
  // looks like.
  EXPECT_FALSE(json_digest(json::Array{"\xc3"}));
  json::Value bad_key = json::Object{};
  bad_key.push("\xff", 1);
  EXPECT_FALSE(json_digest(bad_key));
}

TEST(SourceFileDigest, AFileThatGrowsWhileReadIsInvalid) {
  kelto::testing::TempDir dir;
  const auto file = dir / "growing";
  write_file(file, std::string(std::size_t{8} << 20, 'x'));
  std::atomic<bool> done = false;
  std::atomic<bool> writing = false;
  std::jthread writer([&] {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    while (!done) {
      out << 'y' << std::flush;
      writing = true;
    }
  });
  ASSERT_TRUE(kelto::testing::eventually([&] { return writing.load(); }));
  // A busy machine may let a read pass between two appends, never all of
  // them.
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    auto digest = sha256_regular_file(file);
    refused = !digest && digest.error() == "invalid";
  }
  EXPECT_TRUE(refused);
  done = true;
  writer.join();
  EXPECT_EQ(sha256_regular_file(file).value(), sha(kelto::testing::read_file(file)));
}

// A repository of the test's own, committed with git.
class Repository {
 public:
  Repository() {
    write_file(root() / "a.txt", "alpha\n");
    write_file(root() / "run.sh", "#!/bin/sh\n");
    fs::permissions(root() / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
    fs::create_symlink("a.txt", root() / "link");
    write_file(root() / "gone.txt", "gone\n");
    write_file(root() / ".gitignore", "*.log\n");
    write_file(dir_ / "outside", "outside\n");
    fs::create_symlink(dir_ / "outside", root() / "outer-link");
    testing::commit_all(root(), dir_.path());
  }

  [[nodiscard]] fs::path root() const { return dir_ / "repo"; }
  [[nodiscard]] fs::path outside() const { return dir_ / "outside"; }

  std::string git(const std::vector<std::string>& args) { return testing::run_git(root(), dir_.path(), args); }

  Result<std::string> digest() const { return compute_source_checkout_digest(root()); }

 private:
  kelto::testing::TempDir dir_;
};

// The digest stream written out independently of the code.
TEST(SourceCheckoutDigest, HashesTheCommitAndWhatLiesAtEveryListedPath) {
  Repository repo;
  fs::remove(repo.root() / "gone.txt");
  const std::string commit = repo.git({"rev-parse", "HEAD"}).substr(0, 40);
  using namespace std::string_literals;
  const std::string stream = "kelto-checkout-digest-v1\0"s + commit + "\0"s +  //
                             ".gitignore\0file\0*.log\n\0"s +                    //
                             "a.txt\0file\0alpha\n\0"s +                         //
                             "gone.txt\0missing\0\0"s +                          //
                             "link\0symlink\0a.txt\0"s +                         //
                             "outer-link\0symlink\0"s + repo.outside().string() + "\0"s +
                             "run.sh\0executable\0#!/bin/sh\n\0"s;
  EXPECT_EQ(repo.digest().value(), sha(stream));
}

TEST(SourceCheckoutDigest, WhatChangesTheDigestAndWhatDoesNot) {
  struct Case {
    const char* name;
    std::function<void(Repository&)> change;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"a tracked file edited", [](Repository& r) { write_file(r.root() / "a.txt", "alpha!\n"); }, true},
      {"the exec bit set",
       [](Repository& r) { fs::permissions(r.root() / "a.txt", fs::perms::owner_exec, fs::perm_options::add); },
       true},
      {"a tracked file deleted", [](Repository& r) { fs::remove(r.root() / "a.txt"); }, true},
      {"a link retargeted",
       [](Repository& r) {
         fs::remove(r.root() / "link");
         fs::create_symlink("run.sh", r.root() / "link");
       },
       true},
      {"an untracked file", [](Repository& r) { write_file(r.root() / "notes.md", "n\n"); }, true},
      {"a new commit of the same files", [](Repository& r) { r.git({"commit", "-q", "--allow-empty", "-m", "e"}); },
       true},
      {"an ignored file", [](Repository& r) { write_file(r.root() / "debug.log", "x\n"); }, false},
      {"a linked file outside changed", [](Repository& r) { write_file(r.outside(), "changed\n"); }, false},
      {"coverage of the extension",
       [](Repository& r) { write_file(r.root() / "apps/chrome-extension/coverage/lcov.info", "x\n"); }, false},
      {"coverage of the tools",
       [](Repository& r) { write_file(r.root() / "g-suite_mcp/coverage_google_tools.json", "{}\n"); }, false},
      {"the release manifest", [](Repository& r) { write_file(r.root() / "mcp-store/obs/release-manifest.json", "{}"); },
       false},
      {"a near miss of an excluded path",
       [](Repository& r) { write_file(r.root() / "apps/chrome-extension/coverage.json", "{}"); }, true},
  };
  for (const auto& c : cases) {
    Repository repo;
    const auto before = repo.digest();
    ASSERT_TRUE(before) << c.name;
    EXPECT_EQ(repo.digest().value(), *before) << c.name;
    c.change(repo);
    const auto after = repo.digest();
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(*after != *before, c.changes) << c.name;
  }
}

// A git of the test's own: its answers are scripted through its environment.
TEST(SourceCheckoutDigest, EveryFailureOfGitIsInvalid) {
  kelto::testing::TempDir dir;
  const auto fake = dir / "git";
  write_file(fake,
        "#!/bin/sh\n"
        "case \"$3\" in\n"
        "  rev-parse) printf \"$REV\"; exit \"${REV_EXIT:-0}\" ;;\n"
        "  ls-files) if [ -n \"$BIG\" ]; then head -c \"$BIG\" /dev/zero; else printf \"$LIST\"; fi ;;\n"
        "esac\n");
  fs::permissions(fake, fs::perms::owner_all);
  const std::string commit(40, 'a');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"a good answer", {{"REV", commit + "\\n"}, {"LIST", "x\\000y\\000"}}, true},
      {"a list just at the bound", {{"REV", commit}, {"BIG", std::to_string(kMaxFileList)}}, true},
      {"a list past the bound", {{"REV", commit}, {"BIG", std::to_string(kMaxFileList + 1)}}, false},
      {"a commit of 39 digits", {{"REV", commit.substr(1)}}, false},
      {"a commit that is not hex", {{"REV", commit.substr(1) + "g"}}, false},
      {"git failing", {{"REV", commit}, {"REV_EXIT", "128"}}, false},
      {"a path leaving the checkout", {{"REV", commit}, {"LIST", "a\\000../b\\000"}}, false},
  };
  for (const auto& c : cases) {
    auto git = source_git_command(dir.path(), fake);
    for (const auto& [name, value] : c.env) git.environment.set(name, value);
    EXPECT_EQ(compute_source_checkout_digest(git, dir.path()).has_value(), c.accepted) << c.name;
  }
  EXPECT_EQ(compute_source_checkout_digest(source_git_command(dir.path(), dir / "missing"), dir.path()).error(),
            "invalid");
  // Not a repository at all, through the real git.
  EXPECT_EQ(compute_source_checkout_digest(dir.path()).error(), "invalid");
}

TEST(SourceGitAnswers, CommitAndFileListReaders) {
  const std::string commit = "0123456789abcdefABCDEF0123456789abcdef01";
  EXPECT_EQ(parse_commit(" " + commit + "\r\n").value(), commit);
  for (const std::string& bad : {commit.substr(1), commit + "0", commit.substr(1) + "\xff", std::string()}) {
    EXPECT_FALSE(parse_commit(bad)) << bad;
  }

  using namespace std::string_literals;
  EXPECT_EQ(parse_file_list("b\0\0a\0b\0..a\0a/b..\0"s).value(),
            (std::vector<std::string>{"..a", "a", "a/b..", "b"}));
  EXPECT_EQ(parse_file_list("").value(), std::vector<std::string>{});
  for (const std::string& bad : {"../a"s, "a/../../b"s, "a/.."s, "/etc/passwd"s, ".."s}) {
    EXPECT_FALSE(parse_file_list("ok\0"s + bad)) << bad;
  }
  EXPECT_FALSE(parse_file_list(std::string(kMaxFileList + 1, 'a')));
}

}  // namespace
}  // namespace kelto::runtime_control::managed::source_digests
