#include "kelto_packaged_runtime/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "kelto_core/sha256.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::packaged_runtime {
namespace {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A bootstrap folder with a launcher, an archive and a manifest over them.
struct Layout {
  testing::TempDir dir;
  std::filesystem::path bootstrap = dir / "bootstrap";
  std::string launcher = "#!/bin/sh\nexit 0\n";
  std::string archive = "archive bytes";
  std::string manifest_text;

  // `extra` is spliced in before the closing brace; `fields` override.
  std::string manifest(std::string extra = "", std::string target = "macos-aarch64",
                       std::string runtime_path = "bootstrap/payloads/arm64/kelto-core-runtime.tar.gz",
                       std::string build_id = "build-1", std::string launcher_digest = "") {
    if (launcher_digest.empty()) launcher_digest = sha256_hex(launcher).value();
    return "{\"schema_version\":1,\"target\":\"" + target + "\",\"build_id\":\"" + build_id +
           "\",\"launcher_path\":\"bootstrap/launch_kelto.sh\",\"launcher_sha256\":\"" +
           launcher_digest + "\",\"runtime_path\":\"" + runtime_path + "\",\"runtime_sha256\":\"" +
           sha256_hex(archive).value() + "\"" + extra + "}";
  }

  std::string write(std::string text, std::string name = "manifest.macos-aarch64.json") {
    write_file(bootstrap / "launch_kelto.sh", launcher);
    write_file(bootstrap / "payloads" / "arm64" / "kelto-core-runtime.tar.gz", archive);
    write_file(bootstrap / name, text);
    manifest_text = std::move(text);
    return sha256_hex(manifest_text).value();
  }

  Result<VerifiedPackagedRuntime> verify(const std::string& digest) {
    return verify_packaged_runtime_with_manifest_digest(bootstrap, "macos-aarch64", digest);
  }
};

TEST(PackagedRuntimeManifest, FixtureLayoutVerifiesAgainstTheBuildDigest) {
  auto verified = verify_packaged_runtime_with_manifest_digest(
      std::filesystem::path(KELTO_PACKAGED_RUNTIME_FIXTURE) / "bootstrap", kDesktopTarget,
      build_manifest_sha256());
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->build_id, "fixture-1.0.5");
  EXPECT_EQ(verified->launcher_file.filename(), "launch_kelto.sh");
}

TEST(PackagedRuntimeManifest, VerifiesAValidLayout) {
  Layout layout;
  auto digest = layout.write(layout.manifest());
  auto verified = layout.verify(digest);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->target, "macos-aarch64");
  EXPECT_EQ(verified->build_id, "build-1");
  EXPECT_EQ(verified->runtime_sha256, sha256_hex(layout.archive).value());
  EXPECT_EQ(verified->launcher_file, layout.bootstrap / "launch_kelto.sh");
  EXPECT_EQ(verified->archive_file, layout.bootstrap / "payloads/arm64/kelto-core-runtime.tar.gz");
  // The expected digest may be written in upper case.
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(layout.verify(upper));
  // So may the launcher digest inside the manifest.
  std::string launcher_upper = sha256_hex(layout.launcher).value();
  for (auto& c : launcher_upper) c = static_cast<char>(std::toupper(c));
  auto digest2 = layout.write(layout.manifest("", "macos-aarch64",
                                              "bootstrap/payloads/arm64/kelto-core-runtime.tar.gz",
                                              "build-1", launcher_upper));
  EXPECT_TRUE(layout.verify(digest2));
}

TEST(PackagedRuntimeManifest, SizeBoundIsCheckedBeforeTheDigest) {
  Layout layout;
  auto base = layout.manifest();
  std::string exact = base.substr(0, base.size() - 1) + std::string(16384 - base.size(), ' ') + "}";
  ASSERT_EQ(exact.size(), 16384u);
  EXPECT_TRUE(layout.verify(layout.write(exact)));
  std::string over = base.substr(0, base.size() - 1) + std::string(16385 - base.size(), ' ') + "}";
  EXPECT_EQ(layout.verify(layout.write(over)).error(), "packaged_runtime_manifest_unavailable");
}

TEST(PackagedRuntimeManifest, DigestChecks) {
  Layout layout;
  auto digest = layout.write(layout.manifest());
  EXPECT_EQ(layout.verify(digest.substr(0, 63)).error(), "packaged_runtime_manifest_digest_mismatch");
  EXPECT_EQ(layout.verify(std::string(64, '0')).error(), "packaged_runtime_manifest_digest_mismatch");
  // The digest is checked before the bytes are parsed.
  EXPECT_EQ(layout.verify(std::string(64, 'z')).error(), "packaged_runtime_manifest_digest_mismatch");
  std::filesystem::remove(layout.bootstrap / "manifest.macos-aarch64.json");
  EXPECT_EQ(layout.verify(digest).error(), "packaged_runtime_manifest_unavailable");
}

TEST(PackagedRuntimeManifest, LinksAreNotFollowed) {
  Layout layout;
  auto digest = layout.write(layout.manifest(), "real.json");
  std::filesystem::create_symlink(layout.bootstrap / "real.json",
                                  layout.bootstrap / "manifest.macos-aarch64.json");
  EXPECT_EQ(layout.verify(digest).error(), "packaged_runtime_manifest_invalid");

  Layout linked;
  digest = linked.write(linked.manifest());
  std::filesystem::rename(linked.bootstrap / "launch_kelto.sh", linked.bootstrap / "real.sh");
  std::filesystem::create_symlink(linked.bootstrap / "real.sh", linked.bootstrap / "launch_kelto.sh");
  EXPECT_EQ(linked.verify(digest).error(), "packaged_runtime_launcher_invalid");
}

TEST(PackagedRuntimeManifest, RecordRules) {
  struct Case {
    std::string name;
    std::string extra;
    std::string build_id;
    const char* expected;  // nullptr: valid
  };
  const std::string hex(64, 'a');
  std::vector<Case> cases = {
      {"extra key", ",\"other\":1", "b", "packaged_runtime_manifest_invalid"},
      {"duplicate key", ",\"build_id\":\"b\"", "b", "packaged_runtime_manifest_invalid"},
      {"build id 128", "", std::string(128, 'x'), nullptr},
      {"build id 1", "", "x", nullptr},
      {"build id 129", "", std::string(129, 'x'), "packaged_runtime_manifest_invalid"},
      {"build id empty", "", "", "packaged_runtime_manifest_invalid"},
      {"build id slash", "", "a/b", "packaged_runtime_manifest_invalid"},
      {"build id blank", "", "a b", "packaged_runtime_manifest_invalid"},
      {"node size max", ",\"node_runtime\":{\"binary_sha256\":\"" + hex + "\",\"binary_size\":167772160}",
       "b", nullptr},
      {"node size over", ",\"node_runtime\":{\"binary_sha256\":\"" + hex + "\",\"binary_size\":167772161}",
       "b", "packaged_runtime_manifest_invalid"},
      {"node size zero", ",\"node_runtime\":{\"binary_sha256\":\"" + hex + "\",\"binary_size\":0}", "b",
       "packaged_runtime_manifest_invalid"},
      {"node as array", ",\"node_runtime\":[\"" + hex + "\",1]", "b", "packaged_runtime_manifest_invalid"},
      {"script digest short", ",\"script_cells\":{\"manifest_sha256\":\"abc\"}", "b",
       "packaged_runtime_manifest_invalid"},
      {"identities null", ",\"node_runtime\":null,\"script_cells\":null,\"managed_worker_sources\":null",
       "b", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    auto result = layout.verify(layout.write(layout.manifest(
        c.extra, "macos-aarch64", "bootstrap/payloads/arm64/kelto-core-runtime.tar.gz", c.build_id)));
    if (c.expected == nullptr) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.expected);
    }
  }
  Layout schema;
  auto text = schema.manifest();
  text.replace(text.find("\"schema_version\":1"), 18, "\"schema_version\":2");
  EXPECT_EQ(schema.verify(schema.write(text)).error(), "packaged_runtime_manifest_invalid");
  Layout target;
  EXPECT_EQ(target.verify(target.write(target.manifest("", "macos-x86_64"))).error(),
            "packaged_runtime_manifest_invalid");
}

TEST(PackagedRuntimeManifest, PathsAndFilesAreCheckedLauncherFirst) {
  Layout wrong_arch;
  EXPECT_EQ(wrong_arch
                .verify(wrong_arch.write(wrong_arch.manifest(
                    "", "macos-aarch64", "bootstrap/payloads/x86_64/kelto-core-runtime.tar.gz")))
                .error(),
            "packaged_runtime_manifest_path_invalid");

  Layout both;
  auto digest = both.write(both.manifest());
  write_file(both.bootstrap / "launch_kelto.sh", "changed");
  write_file(both.bootstrap / "payloads/arm64/kelto-core-runtime.tar.gz", "changed");
  EXPECT_EQ(both.verify(digest).error(), "packaged_runtime_launcher_digest_mismatch");
  write_file(both.bootstrap / "launch_kelto.sh", both.launcher);
  EXPECT_EQ(both.verify(digest).error(), "packaged_runtime_archive_digest_mismatch");
  std::filesystem::remove(both.bootstrap / "payloads/arm64/kelto-core-runtime.tar.gz");
  EXPECT_EQ(both.verify(digest).error(), "packaged_runtime_archive_missing");
  std::filesystem::create_directory(both.bootstrap / "payloads/arm64/kelto-core-runtime.tar.gz");
  EXPECT_EQ(both.verify(digest).error(), "packaged_runtime_archive_invalid");
}

TEST(PackagedRuntimeManifest, AuthenticatedIdentities) {
  Layout layout;
  const std::string hex(64, 'b');
  auto digest = layout.write(layout.manifest(
      ",\"node_runtime\":{\"binary_sha256\":\"" + hex + "\",\"binary_size\":5},"
      "\"script_cells\":{\"manifest_sha256\":\"" + hex + "\"}"));
  auto node = authenticated_node_runtime_identity(layout.bootstrap, "macos-aarch64", digest);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->binary_size, 5u);
  EXPECT_EQ(authenticated_script_runtime_identity(layout.bootstrap, "macos-aarch64", digest)->manifest_sha256,
            hex);
  EXPECT_EQ(authenticated_managed_worker_source_identity(layout.bootstrap, "macos-aarch64", digest).error(),
            "packaged_managed_worker_identity_missing");
  EXPECT_EQ(authenticated_node_runtime_identity(layout.bootstrap, "macos-arm64", digest).error(),
            "packaged_runtime_target_unsupported");

  // Linux targets: no Node identity at all, but the script identity is read
  // from the target's own manifest.json.
  Layout linux_layout;
  auto linux_digest = linux_layout.write(
      linux_layout.manifest(",\"script_cells\":{\"manifest_sha256\":\"" + hex + "\"}",
                            "linux-x86_64-gnu", "bootstrap/kelto-core-runtime.tar.gz"),
      "manifest.json");
  EXPECT_EQ(authenticated_node_runtime_identity(linux_layout.bootstrap, "linux-x86_64-gnu", linux_digest)
                .error(),
            "packaged_runtime_target_unsupported");
  EXPECT_TRUE(authenticated_script_runtime_identity(linux_layout.bootstrap, "linux-x86_64-gnu", linux_digest));

  Layout without;
  auto d = without.write(without.manifest(",\"node_runtime\":null"));
  EXPECT_EQ(authenticated_node_runtime_identity(without.bootstrap, "macos-aarch64", d).error(),
            "packaged_node_identity_missing");
}

TEST(PackagedRuntimeManifest, SupportedTargets) {
  for (auto t : {"macos-aarch64", "macos-x86_64", "linux-x86_64-gnu", "linux-aarch64-gnu",
                 "windows-x86_64-msvc"}) {
    EXPECT_TRUE(supported_target(t)) << t;
  }
  for (auto t : {"", "MACOS-aarch64", "macos-arm64", "linux-x86_64"}) EXPECT_FALSE(supported_target(t)) << t;
}

}  // namespace
}  // namespace kelto::packaged_runtime
