#include "runtime/script_runtime_admission/script_runtime_owner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kelto_core/sha256.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::script_runtime_admission {
namespace {

namespace fs = std::filesystem;
using runtime::controller::RuntimeLaunchSpec;

void write_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::string digest(std::string_view bytes) { return sha256_hex(bytes).value(); }

std::string engine_manifest(const std::string& binary_sha256, std::string_view extra = "",
                            std::string_view target = kEngineTarget) {
  return "{\"schema_version\":1,\"protocol_version\":1,\"target\":\"" + std::string(target) +
         "\",\"binary_sha256\":\"" + binary_sha256 + "\",\"source_sha256\":\"" + std::string(64, '0') + "\"" +
         std::string(extra) + "}";
}

// A packaged install built for the test: the desktop's executable, the
// packaged runtime's folder with its manifest naming the engine manifest's
// digest, and the engine folder. The pinned digests are the tree's own.
struct PackagedTree {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  fs::path desktop = base / "app" / "kelto-desktop";
  fs::path runtime_root = base / "runtime";
  fs::path bootstrap = runtime_root / "bootstrap";
  fs::path engine = runtime_root / "script-cells";
  std::string binary = "#!/bin/sh\necho engine\n";
  std::string manifest;
  AdmissionSettings settings;

  PackagedTree() {
    write_file(desktop, "desktop image", 0755);
    write_file(engine / "bin" / "kelto-script-cells", binary, 0755);
    set_manifest(engine_manifest(digest(binary)));
  }

  // Writes the engine manifest and pins its digest into the runtime
  // manifest and the settings.
  void set_manifest(std::string text) {
    manifest = std::move(text);
    write_file(engine / "manifest.json", manifest);
    pin_runtime_manifest(digest(manifest));
    settings.engine_manifest_sha256 = digest(manifest);
  }

  void pin_runtime_manifest(const std::string& engine_digest) {
    const std::string runtime_manifest =
        "{\"schema_version\":1,\"target\":\"linux-x86_64-gnu\",\"build_id\":\"build-1\","
        "\"launcher_path\":\"bootstrap/launch_kelto.sh\",\"launcher_sha256\":\"" + std::string(64, '1') +
        "\",\"runtime_path\":\"bootstrap/kelto-core-runtime.tar.gz\",\"runtime_sha256\":\"" +
        std::string(64, '2') + "\",\"script_cells\":{\"manifest_sha256\":\"" + engine_digest + "\"}}";
    write_file(bootstrap / "manifest.json", runtime_manifest);
    settings.runtime_manifest_sha256 = digest(runtime_manifest);
    settings.native_executable = desktop;
    settings.desktop_environment = Environment();
    settings.app_identifier = "dev.kelto.desktop";
    settings.development_app_identifier = "dev.kelto.desktop.dev";
  }

  RuntimeLaunchSpec spec() const {
    RuntimeLaunchSpec spec;
    spec.session_id = "session-1";
    spec.packaged = true;
    spec.cwd = bootstrap;
    spec.env = {{"KELTO_PACKAGED_RUNTIME_ROOT", runtime_root.string()}};
    return spec;
  }

  std::shared_ptr<ScriptRuntimeOwner> owner() const {
    auto owner = ScriptRuntimeOwner::for_launch(spec(), settings);
    EXPECT_TRUE(owner) << owner.error();
    return owner ? *owner : nullptr;
  }
};

TEST(ScriptRuntimeOwner, PackagedEngineIsAdmittedWithBothIdentities) {
  PackagedTree tree;
  auto owner = tree.owner();
  ASSERT_TRUE(owner);
  auto admission = owner->read(4242);
  ASSERT_TRUE(admission) << admission.error();
  EXPECT_EQ(admission->contract_version, "kelto_script_runtime_admission_v1");
  EXPECT_EQ(admission->application_session_id, "session-1");
  EXPECT_EQ(admission->runtime_mode, "packaged");
  EXPECT_EQ(admission->app_identifier, "dev.kelto.desktop");
  EXPECT_EQ(admission->native_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(admission->native_executable, tree.desktop.string());
  EXPECT_EQ(admission->native_executable_sha256, digest("desktop image"));
  EXPECT_EQ(admission->backend_pid, 4242u);
  EXPECT_EQ(admission->engine_executable, (tree.engine / "bin" / "kelto-script-cells").string());
  EXPECT_EQ(admission->engine_sha256, digest(tree.binary));

  // The launch's environment comes before the desktop's.
  tree.settings.desktop_environment->set("KELTO_PACKAGED_RUNTIME_ROOT", "/nowhere");
  EXPECT_TRUE(ScriptRuntimeOwner::for_launch(tree.spec(), tree.settings));
}

TEST(ScriptRuntimeOwner, ReplacedFilesAfterAdmissionAreRefusedWithoutRehashing) {
  struct Case {
    std::string name;
    std::function<void(PackagedTree&)> change;
  };
  const std::vector<Case> cases = {
      {"engine binary rewritten with the same bytes",
       [](PackagedTree& t) {
         fs::remove(t.engine / "bin" / "kelto-script-cells");
         write_file(t.engine / "bin" / "kelto-script-cells", t.binary, 0755);
       }},
      {"engine manifest touched", [](PackagedTree& t) { ASSERT_EQ(::chmod((t.engine / "manifest.json").c_str(), 0600), 0); }},
      {"desktop made group-writable", [](PackagedTree& t) { ASSERT_EQ(::chmod(t.desktop.c_str(), 0775), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackagedTree tree;
    auto owner = tree.owner();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->read(100));
    c.change(tree);
    auto again = owner->read(100);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), kIdentityChanged);
  }
}

TEST(ScriptRuntimeOwner, EngineDefectsRefuseTheFirstAdmission) {
  struct Case {
    std::string name;
    std::function<void(PackagedTree&)> change;
    std::string_view code;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"manifest of exactly 16 KiB",
       [](PackagedTree& t) {
         std::string text = engine_manifest(digest(t.binary));
         text.resize(kManifestLimit, ' ');
         t.set_manifest(text);
       },
       ""},
      {"manifest one byte over 16 KiB",
       [](PackagedTree& t) {
         std::string text = engine_manifest(digest(t.binary));
         text.resize(kManifestLimit + 1, ' ');
         t.set_manifest(text);
       },
       kPathInvalid},
      {"extra key", [](PackagedTree& t) { t.set_manifest(engine_manifest(digest(t.binary), ",\"extra\":1")); },
       kManifestInvalid},
      {"key twice",
       [](PackagedTree& t) { t.set_manifest(engine_manifest(digest(t.binary), ",\"schema_version\":1")); },
       kManifestInvalid},
      {"upper-case binary digest",
       [](PackagedTree& t) {
         std::string upper = digest(t.binary);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         t.set_manifest(engine_manifest(upper));
       },
       kManifestInvalid},
      {"other target", [](PackagedTree& t) { t.set_manifest(engine_manifest(digest(t.binary), "", "aarch64-apple-darwin")); },
       kManifestInvalid},
      {"text after the object", [](PackagedTree& t) { t.set_manifest(engine_manifest(digest(t.binary)) + " x"); },
       kManifestInvalid},
      {"binary digest differs", [](PackagedTree& t) { t.set_manifest(engine_manifest(std::string(64, 'a'))); },
       kIdentityChanged},
      {"binary not executable",
       [](PackagedTree& t) { ASSERT_EQ(::chmod((t.engine / "bin" / "kelto-script-cells").c_str(), 0644), 0); },
       kPathInvalid},
      {"binary writable by others",
       [](PackagedTree& t) { ASSERT_EQ(::chmod((t.engine / "bin" / "kelto-script-cells").c_str(), 0757), 0); },
       kPathInvalid},
      {"binary missing", [](PackagedTree& t) { fs::remove(t.engine / "bin" / "kelto-script-cells"); },
       kUnavailable},
      {"manifest other than pinned",
       [](PackagedTree& t) { write_file(t.engine / "manifest.json", engine_manifest(digest(t.binary)) + "\n"); },
       kIdentityChanged},
      {"engine folder missing", [](PackagedTree& t) { fs::remove_all(t.engine); }, kUnavailable},
      {"engine folder reached through a link",
       [](PackagedTree& t) {
         fs::rename(t.engine, t.base / "real-engine");
         fs::create_directory_symlink(t.base / "real-engine", t.engine);
       },
       kPathInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackagedTree tree;
    c.change(tree);
    auto owner = tree.owner();
    ASSERT_TRUE(owner);
    auto admission = owner->read(100);
    if (c.code.empty()) {
      EXPECT_TRUE(admission) << admission.error();
    } else {
      ASSERT_FALSE(admission);
      EXPECT_EQ(admission.error().code(), c.code);
    }
  }
}

TEST(ScriptRuntimeOwner, FailedFirstLoadIsTriedAgain) {
  PackagedTree tree;
  const fs::path binary = tree.engine / "bin" / "kelto-script-cells";
  ASSERT_EQ(::chmod(binary.c_str(), 0644), 0);
  auto owner = tree.owner();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->read(100).error().code(), kPathInvalid);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);
  EXPECT_TRUE(owner->read(100));
}

TEST(ScriptRuntimeOwner, BackendBelowTwoIsRefusedBeforeAnythingElse) {
  PackagedTree tree;
  auto owner = tree.owner();
  ASSERT_TRUE(owner);
  ASSERT_EQ(::chmod(tree.desktop.c_str(), 0775), 0);  // would be identity_changed
  for (std::uint32_t pid : {0u, 1u}) EXPECT_EQ(owner->read(pid).error().code(), kBackendUnavailable);
}

TEST(ScriptRuntimeOwner, LaunchesThatCannotBeBoundAreRefused) {
  struct Case {
    std::string name;
    std::function<void(PackagedTree&, RuntimeLaunchSpec&)> change;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"no runtime root", [](PackagedTree&, RuntimeLaunchSpec& s) { s.env.clear(); }, kUnavailable},
      {"runtime root from the desktop's environment",
       [](PackagedTree& t, RuntimeLaunchSpec& s) {
         s.env.clear();
         t.settings.desktop_environment->set("KELTO_PACKAGED_RUNTIME_ROOT", t.runtime_root.string());
       },
       ""},
      {"relative runtime root", [](PackagedTree&, RuntimeLaunchSpec& s) { s.env = {{"KELTO_PACKAGED_RUNTIME_ROOT", "runtime"}}; },
       kPathInvalid},
      {"no packaged runtime folder", [](PackagedTree&, RuntimeLaunchSpec& s) { s.cwd.reset(); }, kUnavailable},
      {"runtime manifest not the pinned one",
       [](PackagedTree& t, RuntimeLaunchSpec&) { t.settings.runtime_manifest_sha256 = std::string(64, 'c'); },
       kManifestInvalid},
      {"runtime manifest names no engine",
       [](PackagedTree& t, RuntimeLaunchSpec&) {
         write_file(t.bootstrap / "manifest.json", "{}");
         t.settings.runtime_manifest_sha256 = digest("{}");
       },
       kManifestInvalid},
      {"runtime manifest names another engine",
       [](PackagedTree& t, RuntimeLaunchSpec&) {
         const std::string pinned = t.settings.engine_manifest_sha256;
         t.pin_runtime_manifest(std::string(64, 'd'));
         t.settings.engine_manifest_sha256 = pinned;
       },
       kIdentityChanged},
      {"empty session", [](PackagedTree&, RuntimeLaunchSpec& s) { s.session_id.clear(); }, kPathInvalid},
      {"desktop image missing", [](PackagedTree& t, RuntimeLaunchSpec&) { fs::remove(t.desktop); }, kNativeUnavailable},
      {"desktop image writable by others",
       [](PackagedTree& t, RuntimeLaunchSpec&) { ASSERT_EQ(::chmod(t.desktop.c_str(), 0757), 0); }, kNativeUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackagedTree tree;
    RuntimeLaunchSpec spec = tree.spec();
    c.change(tree, spec);
    auto owner = ScriptRuntimeOwner::for_launch(spec, tree.settings);
    if (c.code.empty()) {
      EXPECT_TRUE(owner) << owner.error();
    } else {
      ASSERT_FALSE(owner);
      EXPECT_EQ(owner.error().code(), c.code);
    }
  }
}

TEST(ScriptRuntimeOwner, SourceBuildNeverAdmitsAnEngine) {
  PackagedTree tree;
  const fs::path repo = tree.base / "repo";
  const fs::path desktop = repo / "build" / "desktop" / "kelto-desktop";
  write_file(desktop, "desktop image", 0755);
  // An engine built in the checkout, with a manifest that would verify.
  const fs::path engine = repo / "build" / "script-cells" / kEngineTarget;
  write_file(engine / "bin" / "kelto-script-cells", tree.binary, 0755);
  write_file(engine / "manifest.json", tree.manifest);

  RuntimeLaunchSpec spec;
  spec.session_id = "session-1";
  spec.env = {{"KELTO_REPO_ROOT", repo.string()}};
  tree.settings.native_executable = desktop;
  auto owner = ScriptRuntimeOwner::for_launch(spec, tree.settings);
  ASSERT_TRUE(owner) << owner.error();
  EXPECT_EQ((*owner)->read(100).error().code(), kUnavailable);

  // A desktop outside the checkout's build output is not its development
  // build.
  tree.settings.native_executable = tree.desktop;
  EXPECT_EQ(ScriptRuntimeOwner::for_launch(spec, tree.settings).error().code(), kPathInvalid);
}

TEST(ScriptRuntimeOwner, AdmitterGivesOneOwnerPerLaunch) {
  PackagedTree tree;
  EngineAdmitter admitter(tree.settings);
  auto first = admitter.admit(tree.spec());
  auto second = admitter.admit(tree.spec());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->get(), second->get());
  EXPECT_TRUE((*first)->read(100));
}

TEST(CanonicalImagePath, RefusesEveryPathThatIsNotItsOwnCanonicalForm) {
  testing::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  write_file(base / "real" / "file", "x");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(canonical_image_path(base / "real" / "file").value(), base / "real" / "file");
  for (const std::string& path :
       {(base / "link" / "file").string(), (base / "real" / ".." / "real" / "file").string(),
        base.string() + "/real/./file", (base / "real" / "missing").string(),
        std::string("real/file")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(canonical_image_path(path).error().code(), kPathInvalid);
  }
}

}  // namespace
}  // namespace kelto::script_runtime_admission
