#include "runtime/terminal/agent_tools/agent_tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelto_core/sha256.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::agent_tools {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = "#!/bin/sh\necho tool\n";
const std::string kLicence = "licence text\n";
constexpr std::string_view kTarget = "linux-x86_64-gnu";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string digest_of(const std::string& text) { return *sha256_hex(text); }

std::string manifest_text(const std::string& extra = "", const std::string& licence_order =
                                                         R"("licenses/ripgrep/COPYING", "licenses/ripgrep/LICENSE-MIT", "licenses/ripgrep/UNLICENSE")") {
  return R"({"schema_version": 1, "target": "linux-x86_64-gnu", "tool": "ripgrep", "version": "1.0",)"
         R"( "binary_path": "bin/rg", "source_url": "https://example.test/rg.tar.gz",)"
         R"( "source_archive_sha256": ")" + std::string(64, 'a') + R"(", "source_binary_sha256": ")" +
         digest_of(kBinary) + R"(", "source_binary_size": )" + std::to_string(kBinary.size()) +
         R"(, "installed_binary_sha256": ")" + digest_of(kBinary) + R"(", "installed_binary_size": )" +
         std::to_string(kBinary.size()) + R"(, "license_expression": "MIT OR Unlicense", "license_paths": [)" +
         licence_order + "]" + extra + "}";
}

AgentToolsLock lock_for(std::string_view target = kTarget) {
  AgentToolsLock lock{.schema_version = 1,
                      .tool = "ripgrep",
                      .version = "1.0",
                      .license_expression = "MIT OR Unlicense",
                      .license_files = {},
                      .targets = {}};
  for (auto name : {"COPYING", "LICENSE-MIT", "UNLICENSE"}) lock.license_files[name] = digest_of(kLicence);
  lock.targets[std::string(target)] = AgentToolsTarget{.url = "https://example.test/rg.tar.gz",
                                                        .archive_sha256 = std::string(64, 'a'),
                                                        .binary_name = "rg",
                                                        .binary_sha256 = digest_of(kBinary),
                                                        .binary_size = kBinary.size()};
  return lock;
}

// A complete tools root whose manifest and files agree with `lock_for`.
void lay_out(const fs::path& root) {
  write(root / "bin" / "rg", kBinary);
  fs::permissions(root / "bin" / "rg", fs::perms::owner_all);
  for (auto name : {"COPYING", "LICENSE-MIT", "UNLICENSE"}) write(root / "licenses" / "ripgrep" / name, kLicence);
  write(root / "manifest.json", manifest_text());
}

std::string code(const Status& status) { return status ? "ok" : std::string(status.error().code()); }

TEST(AgentToolsValidation, EachFaultOfARootAnswersItsCode) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"intact", [](const fs::path&) {}, "ok"},
      {"extra manifest key", [](const fs::path& r) { write(r / "manifest.json", manifest_text(R"(, "x": 1)")); },
       "agent_tools_manifest_invalid"},
      {"missing manifest key",
       [](const fs::path& r) {
         auto text = manifest_text();
         text.replace(text.find(R"("tool": "ripgrep",)"), 18, "");
         write(r / "manifest.json", text);
       },
       "agent_tools_manifest_invalid"},
      {"text after the manifest", [](const fs::path& r) { write(r / "manifest.json", manifest_text() + " {}"); },
       "agent_tools_manifest_invalid"},
      {"licence paths reordered",
       [](const fs::path& r) {
         write(r / "manifest.json",
               manifest_text("", R"("licenses/ripgrep/LICENSE-MIT", "licenses/ripgrep/COPYING", "licenses/ripgrep/UNLICENSE")"));
       },
       "agent_tools_manifest_mismatch"},
      {"manifest of 16,384 bytes",
       [](const fs::path& r) {
         auto text = manifest_text();
         write(r / "manifest.json", text + std::string(kManifestLimit - text.size(), ' '));
       },
       "ok"},
      {"manifest of 16,385 bytes",
       [](const fs::path& r) {
         auto text = manifest_text();
         write(r / "manifest.json", text + std::string(kManifestLimit + 1 - text.size(), ' '));
       },
       "agent_tools_manifest_invalid"},
      {"manifest is a folder",
       [](const fs::path& r) {
         fs::remove(r / "manifest.json");
         fs::create_directory(r / "manifest.json");
       },
       "agent_tools_file_invalid"},
      {"bin is a link to a folder",
       [](const fs::path& r) {
         fs::rename(r / "bin", r / "real-bin");
         fs::create_directory_symlink(r / "real-bin", r / "bin");
       },
       "agent_tools_runtime_missing"},
      {"licences folder missing", [](const fs::path& r) { fs::remove_all(r / "licenses"); },
       "agent_tools_runtime_missing"},
      {"binary grown past the manifest's size", [](const fs::path& r) { write(r / "bin" / "rg", kBinary + "x"); },
       "agent_tools_file_invalid"},
      {"binary changed, same size",
       [](const fs::path& r) {
         auto changed = kBinary;
         changed[12] = 'X';
         write(r / "bin" / "rg", changed);
       },
       "agent_tools_binary_digest_mismatch"},
      {"binary replaced by a link",
       [](const fs::path& r) {
         fs::rename(r / "bin" / "rg", r / "rg-real");
         fs::create_symlink(r / "rg-real", r / "bin" / "rg");
       },
       "agent_tools_file_invalid"},
      {"licence changed", [](const fs::path& r) { write(r / "licenses" / "ripgrep" / "UNLICENSE", "other\n"); },
       "agent_tools_license_digest_mismatch"},
      {"licence missing", [](const fs::path& r) { fs::remove(r / "licenses" / "ripgrep" / "COPYING"); },
       "agent_tools_file_unavailable"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    lay_out(dir / "tools");
    c.spoil(dir / "tools");
    EXPECT_EQ(code(validate_agent_tools_bin(dir / "tools" / "bin", kTarget, false, lock_for())), c.expected)
        << c.name;
  }
}

TEST(AgentToolsValidation, LockDisagreementsAndUnusableInstalledValues) {
  testing::TempDir dir;
  lay_out(dir / "tools");
  const auto bin = dir / "tools" / "bin";
  EXPECT_EQ(code(validate_agent_tools_bin(bin, "macos-aarch64", false, lock_for())), "agent_tools_target_unsupported");
  auto newer = lock_for();
  newer.version = "2.0";
  EXPECT_EQ(code(validate_agent_tools_bin(bin, kTarget, false, newer)), "agent_tools_manifest_mismatch");
  auto old_schema = lock_for();
  old_schema.schema_version = 2;
  EXPECT_EQ(code(validate_agent_tools_bin(bin, kTarget, false, old_schema)), "agent_tools_manifest_mismatch");

  auto text = manifest_text();
  const auto installed = R"("installed_binary_sha256": ")" + digest_of(kBinary) + "\"";
  auto upper = text;
  auto upper_digest = digest_of(kBinary);
  for (auto& ch : upper_digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  upper.replace(upper.find(installed), installed.size(), R"("installed_binary_sha256": ")" + upper_digest + "\"");
  write(dir / "tools" / "manifest.json", upper);
  EXPECT_EQ(code(validate_agent_tools_bin(bin, kTarget, false, lock_for())), "agent_tools_manifest_invalid");
}

// A build that re-signs its binaries may ship one other than upstream's,
// but only for that platform's targets and only when packaged.
TEST(AgentToolsValidation, AnInstalledBinaryOtherThanUpstreamOnlyPassesPackagedForResignedTargets) {
  testing::TempDir dir;
  const std::string resigned = "#!/bin/sh\necho resigned\n";
  lay_out(dir / "tools");
  write(dir / "tools" / "bin" / "rg", resigned);
  auto text = manifest_text();
  const auto from = R"("installed_binary_sha256": ")" + digest_of(kBinary) + R"(", "installed_binary_size": )" +
                    std::to_string(kBinary.size());
  text.replace(text.find(from), from.size(),
               R"("installed_binary_sha256": ")" + digest_of(resigned) + R"(", "installed_binary_size": )" +
                   std::to_string(resigned.size()));
  const auto bin = dir / "tools" / "bin";
  for (auto target : {std::string("macos-aarch64"), std::string(kTarget)}) {
    auto manifest = text;
    manifest.replace(manifest.find(std::string(kTarget)), kTarget.size(), target);
    write(dir / "tools" / "manifest.json", manifest);
    EXPECT_EQ(code(validate_agent_tools_bin(bin, target, true, lock_for(target))),
              target == "macos-aarch64" ? "ok" : "agent_tools_binary_digest_mismatch")
        << target;
    EXPECT_EQ(code(validate_agent_tools_bin(bin, target, false, lock_for(target))),
              "agent_tools_binary_digest_mismatch")
        << target;
  }
}

TEST(FileDigest, ReportsDigestAndCountAndRefusesWhatIsNotARegularFileWithinItsLimit) {
  testing::TempDir dir;
  write(dir / "file", kBinary);
  auto digest = file_digest(dir / "file", kBinary.size());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(*digest, (FileDigest{digest_of(kBinary), kBinary.size()}));
  EXPECT_EQ(file_digest(dir / "file", kBinary.size() - 1).error().code(), "agent_tools_file_invalid");
  EXPECT_EQ(file_digest(dir.path(), 100).error().code(), "agent_tools_file_invalid");
  EXPECT_EQ(file_digest(dir / "missing", 100).error().code(), "agent_tools_file_unavailable");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(regular_file(dir / "link").error().code(), "agent_tools_file_invalid");
  EXPECT_TRUE(regular_file(dir / "file").has_value());
}

TEST(DigestCache, KeepsOnlySettledFilesAndClearsWhenFull) {
  testing::TempDir dir;
  write(dir / "fresh", kBinary);
  ASSERT_TRUE(file_digest(dir / "fresh", 1024).has_value());
  struct ::stat st {};
  ASSERT_EQ(::lstat((dir / "fresh").c_str(), &st), 0);
  // Changed just now: digested again on every call until it has settled.
  EXPECT_FALSE(digest_cache::get(digest_cache::FileIdentity::of(dir / "fresh", st)).has_value());

  auto settled = [](int n) {
    digest_cache::FileIdentity identity;
    identity.changed_ns = 1'000'000'000;
    identity.inode = static_cast<std::uint64_t>(n);
    identity.path = "/settled/" + std::to_string(n);
    return identity;
  };
  for (int n = 0; n < static_cast<int>(digest_cache::kCapacity); ++n) {
    digest_cache::insert(settled(n), FileDigest{std::string(64, 'b'), 1});
  }
  EXPECT_TRUE(digest_cache::get(settled(0)).has_value());
  EXPECT_EQ(digest_cache::size(), digest_cache::kCapacity);
  digest_cache::insert(settled(1000), FileDigest{std::string(64, 'c'), 2});
  EXPECT_EQ(digest_cache::size(), 1U);
  EXPECT_FALSE(digest_cache::get(settled(0)).has_value());
  EXPECT_EQ(digest_cache::get(settled(1000))->bytes, 2U);
}

// A runtime root with the tools this build was made with, copied from the
// release laid out at build time.
fs::path packaged_root_with_release(const testing::TempDir& dir) {
  const auto root = dir / "runtime";
  fs::create_directories(root);
  fs::copy(KELTO_AGENT_TOOLS_RELEASE, root / "agent-tools", fs::copy_options::recursive);
  write(root / kReadyMarker, "");
  return root;
}

TEST(PackagedAgentTools, TheReleasePackagedWithTheBuildPassesTheBuiltInLock) {
  ASSERT_TRUE(built_in_lock().has_value());
  testing::TempDir dir;
  const auto root = packaged_root_with_release(dir);
  EXPECT_EQ(code(validate_agent_tools_bin(root / "agent-tools" / "bin", kValidatedTarget, false, built_in_lock())),
            "ok");
  EXPECT_EQ(code(prepare_packaged_agent_tools(root)), "ok");
  EXPECT_TRUE(fs::exists(root / kReadyMarker));
}

TEST(PackagedAgentTools, PreparationRefusesUncleanRootsAndUnreadiesBrokenOnes) {
  testing::TempDir dir;
  EXPECT_EQ(code(prepare_packaged_agent_tools(dir / "missing")), "ok");
  EXPECT_EQ(code(prepare_packaged_agent_tools(dir / "missing" / "deeper")), "ok");
  EXPECT_EQ(code(prepare_packaged_agent_tools("relative/root")), "agent_tools_cache_path_invalid");
  EXPECT_EQ(code(prepare_packaged_agent_tools(dir / "a" / ".." / "b")), "agent_tools_cache_path_invalid");
  write(dir / "file", "x");
  EXPECT_EQ(code(prepare_packaged_agent_tools(dir / "file")), "agent_tools_cache_path_invalid");
  EXPECT_EQ(code(prepare_packaged_agent_tools(dir / "file" / "root")), "agent_tools_cache_path_invalid");
  EXPECT_EQ(code(prepare_packaged_agent_tools(dir.path(), std::nullopt)), "agent_tools_lock_invalid");

  const auto root = packaged_root_with_release(dir);
  write(root / "agent-tools" / "licenses" / "ripgrep" / "COPYING", "tampered\n");
  EXPECT_EQ(code(prepare_packaged_agent_tools(root)), "ok");
  EXPECT_FALSE(fs::exists(root / kReadyMarker));
  // Nothing to remove the second time is still fine.
  EXPECT_EQ(code(prepare_packaged_agent_tools(root)), "ok");
}

}  // namespace
}  // namespace kelto::agent_tools
