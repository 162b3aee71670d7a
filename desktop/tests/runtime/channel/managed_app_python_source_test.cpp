#include "runtime/channel/families/managed/app_python_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::runtime_control::managed::app_python_source {
namespace {

namespace fs = std::filesystem;
namespace fx = kelto::testing::engine_fixture;
using runtime::controller::RuntimeLaunchSpec;
using namespace std::chrono_literals;

constexpr std::string_view kInvalid = "managed_worker_source_invalid";
constexpr std::string_view kUnavailable = "managed_worker_source_unavailable";

std::string code_of(const auto& result) { return result ? std::string("ok") : result.error().code(); }

Deadline soon() { return std::chrono::steady_clock::now() + 15s; }

void touch(const fs::path& path) {
  const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

RuntimeLaunchSpec development(const fs::path& repo) {
  RuntimeLaunchSpec launch;
  launch.env = {{"KELTO_REPO_ROOT", "/nowhere"}, {"KELTO_REPO_ROOT", repo.string()}};
  return launch;
}

std::shared_ptr<const Source> as_source(const std::shared_ptr<AppPythonSource>& source) {
  return std::dynamic_pointer_cast<const Source>(source);
}

TEST(AppPythonSource, DevelopmentCheckout) {
  kelto::testing::TempDir dir;
  const fs::path src = fx::build_source_tree(dir / "repo");
  // The launch's own pair wins over the desktop's, and its last pair counts.
  Environment desktop;
  desktop.set("KELTO_REPO_ROOT", "/elsewhere");
  auto built = for_launch(development(dir / "repo"), desktop, std::string(64, '0'));
  ASSERT_TRUE(built) << built.error();
  auto source = as_source(*built);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->root, src);
  EXPECT_FALSE(source->manifest_path);
  EXPECT_EQ(source->files.size(), fx::default_sources().size());
  const auto& record = source->files.at("kelto/inference/managed_worker_bootstrap.py");
  const std::string bootstrap = fx::default_sources().at("kelto/inference/managed_worker_bootstrap.py");
  EXPECT_EQ(record.sha256, fx::hex_sha256(bootstrap));
  EXPECT_EQ(record.size_bytes, bootstrap.size());

  // From the desktop's environment when the launch does not name it.
  Environment own;
  own.set("KELTO_REPO_ROOT", (dir / "repo").string());
  EXPECT_TRUE(for_launch(RuntimeLaunchSpec{}, own, std::string(64, '0')));
}

TEST(AppPythonSource, DevelopmentRefusals) {
  struct Case {
    std::string name;
    std::function<RuntimeLaunchSpec(const kelto::testing::TempDir&)> prepare;
    std::string_view expected;
  };
  auto with_root = [](std::string root) {
    RuntimeLaunchSpec launch;
    launch.env = {{"KELTO_REPO_ROOT", std::move(root)}};
    return launch;
  };
  const std::vector<Case> cases = {
      {"unset", [](const auto&) { return RuntimeLaunchSpec{}; }, kUnavailable},
      {"relative root", [&](const auto&) { return with_root("repo"); }, kInvalid},
      {"parent step", [&](const auto& d) { return with_root((d / "repo/../repo").string()); }, kInvalid},
      {"no package init",
       [&](const auto& d) {
         fs::remove(d / "repo/src/kelto/__init__.py");
         return with_root((d / "repo").string());
       },
       kInvalid},
      {"symbolic link above the source root",
       [&](const auto& d) {
         fs::create_directory_symlink(d / "repo", d / "alias");
         return with_root((d / "alias").string());
       },
       kInvalid},
      {"symbolic link inside the package",
       [&](const auto& d) {
         fs::create_symlink(d / "repo/src/kelto/__init__.py", d / "repo/src/kelto/linked.py");
         return with_root((d / "repo").string());
       },
       kInvalid},
      {"group-writable source",
       [&](const auto& d) {
         fs::permissions(d / "repo/src/kelto/__init__.py", fs::perms(0664));
         return with_root((d / "repo").string());
       },
       kInvalid},
      {"packaged launch without its runtime",
       [](const auto& d) {
         RuntimeLaunchSpec launch;
         launch.packaged = true;
         launch.env = {{"KELTO_PACKAGED_RUNTIME_ROOT", (d / "repo").string()}};
         return launch;
       },
       kUnavailable},
  };
  for (const auto& c : cases) {
    kelto::testing::TempDir dir;
    fx::build_source_tree(dir / "repo");
    EXPECT_EQ(code_of(for_launch(c.prepare(dir), Environment{}, std::string(64, '0'))), c.expected) << c.name;
  }
}

// A packaged layout and the launch that names it.
struct PackagedLayout {
  kelto::testing::TempDir dir;
  fx::Packaged packaged;
  std::string builtin_digest;

  explicit PackagedLayout(const std::map<std::string, std::string>& sources = fx::default_sources(),
                          std::string manifest = {})
      : packaged(fx::build_packaged(dir.path(), sources, std::move(manifest))),
        builtin_digest(packaged.runtime_manifest_sha256) {}

  RuntimeLaunchSpec launch() const {
    RuntimeLaunchSpec launch;
    launch.packaged = true;
    launch.cwd = packaged.bootstrap;
    launch.env = {{"KELTO_PACKAGED_RUNTIME_ROOT", packaged.runtime_root.string()}};
    return launch;
  }
  Result<std::shared_ptr<AppPythonSource>> build() const { return for_launch(launch(), {}, builtin_digest); }
};

TEST(AppPythonSource, PackagedLayoutVouchedForByTheRuntimeManifest) {
  PackagedLayout layout;
  auto built = layout.build();
  ASSERT_TRUE(built) << built.error();
  auto source = as_source(*built);
  EXPECT_EQ(source->root, layout.packaged.source_root);
  EXPECT_EQ(source->manifest_path, layout.packaged.runtime_root / "managed-worker-sources.json");
  EXPECT_EQ(source->identities.back().path, *source->manifest_path);
  EXPECT_TRUE(revalidate(*source, soon()));
}

TEST(AppPythonSource, PackagedRefusals) {
  const auto sources = fx::default_sources();
  auto without = [&](std::string_view path) {
    auto fewer = sources;
    fewer.erase(std::string(path));
    return fewer;
  };
  auto listed_with = [&](std::string_view path, std::string content) {
    auto more = sources;
    more[std::string(path)] = std::move(content);
    return fx::source_manifest_text(more);
  };
  struct Case {
    std::string name;
    std::function<PackagedLayout()> make;
    std::function<void(PackagedLayout&)> tamper = [](PackagedLayout&) {};
  };
  const std::string init = "kelto/inference/__init__.py";
  const std::vector<Case> cases = {
      {"manifest lists an absent file", [&] { return PackagedLayout(without(init), fx::source_manifest_text(sources)); }},
      {"manifest size off by one", [&] { return PackagedLayout(sources, listed_with(init, " ")); }},
      {"file on disk the manifest does not list",
       [&] { return PackagedLayout(sources, fx::source_manifest_text(without(init))); }},
      {"another Python's import root",
       [&] {
         return PackagedLayout(sources, fx::source_manifest_text(sources, "lib/python3.11/site-packages"));
       }},
      {"schema version 2",
       [&] { return PackagedLayout(sources, fx::source_manifest_text(sources, "lib/python3.12/site-packages", 2)); }},
      {"repeated file path",
       [&] {
         std::string text = fx::source_manifest_text(sources);
         const std::string record = "\"kelto/__init__.py\":{\"sha256\":\"" + fx::hex_sha256("") + "\",\"size_bytes\":0}";
         text.replace(text.find(record), record.size(), record + "," + record);
         return PackagedLayout(sources, text);
       }},
      {"desktop built for another runtime manifest", [] { return PackagedLayout(); },
       [](PackagedLayout& l) { l.builtin_digest = std::string(64, 'e'); }},
      {"runtime manifest vouches for other sources", [] { return PackagedLayout(); },
       [](PackagedLayout& l) {
         l.builtin_digest = fx::write_runtime_manifest(l.packaged.bootstrap, std::string(64, 'd'));
       }},
      {"manifest edited after it was vouched for", [] { return PackagedLayout(); },
       [](PackagedLayout& l) {
         fx::write_file(l.packaged.runtime_root / "managed-worker-sources.json",
                        fx::source_manifest_text(fx::default_sources()) + " ");
       }},
      {"source changed, manifest not", [] { return PackagedLayout(); },
       [](PackagedLayout& l) { fx::write_file(l.packaged.source_root / "kelto/__init__.py", "#"); }},
  };
  for (const auto& c : cases) {
    PackagedLayout layout = c.make();
    c.tamper(layout);
    EXPECT_EQ(code_of(layout.build()), kInvalid) << c.name;
  }
}

TEST(AppPythonSource, RevalidationNoticesChanges) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& src)> change;
  };
  const std::vector<Case> cases = {
      {"touched file", [](const fs::path& src) { touch(src / "kelto/system_one/mlx_service.py"); }},
      {"new file", [](const fs::path& src) { fx::write_file(src / "kelto/new.py", ""); }},
      {"removed file", [](const fs::path& src) { fs::remove(src / "kelto/system_one/mlx_service.py"); }},
      {"file in a new directory",
       [](const fs::path& src) { fx::write_file(src / "kelto/sub/x.py", ""); }},
  };
  for (const auto& c : cases) {
    kelto::testing::TempDir dir;
    const fs::path src = fx::build_source_tree(dir / "repo");
    auto built = for_launch(development(dir / "repo"), {}, std::string(64, '0'));
    ASSERT_TRUE(built);
    c.change(src);
    EXPECT_EQ(code_of(revalidate(*as_source(*built), soon())), kInvalid) << c.name;
  }
  PackagedLayout layout;
  auto built = layout.build();
  ASSERT_TRUE(built);
  touch(layout.packaged.runtime_root / "managed-worker-sources.json");
  EXPECT_EQ(code_of(revalidate(*as_source(*built), soon())), kInvalid);
}

// A session's services with a development source and a system-one engine.
struct Qualification {
  kelto::testing::TempDir dir;
  fs::path src = fx::build_source_tree(dir / "repo");
  fx::BuiltEngine engine = fx::build_engine(dir / "engines", {});
  ManagedServices services;
  ManagedPreparationRequest request = fx::system_one_request(engine.fingerprint);
  ServiceKind kind = ServiceKind::llama_system_one;
  std::vector<std::string> args{"-m", "kelto.system_one.mlx_service", "--managed-preparation"};

  Qualification() {
    services.app_python_source = for_launch(development(dir / "repo"), {}, std::string(64, '0')).value();
    services.model_engines_directory = dir / "engines";
  }
  Result<std::shared_ptr<PreparedPythonLaunch>> qualify() {
    return qualify_python_preparation(services, kind, request, engine.interpreter.string(), args);
  }
};

TEST(AppPythonSource, QualifiesASystemOnePreparation) {
  Qualification q;
  auto prepared = q.qualify();
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE((*prepared)->arguments());
  EXPECT_EQ(*(*prepared)->arguments(),
            (std::vector<std::string>{"-I", "-B", (q.src / "kelto/inference/managed_worker_bootstrap.py").string(),
                                      "kelto.system_one.mlx_service", "--managed-preparation"}));
  ManagedModelPreparation preparation;
  preparation.request = q.request;
  EXPECT_TRUE(revalidate(**prepared, preparation));
}

TEST(AppPythonSource, QualificationRefusals) {
  struct Case {
    std::string name;
    std::function<void(Qualification&)> edit;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"preparation flag twice", [](Qualification& q) { q.args.push_back("--managed-preparation"); },
       "managed_preparation_role_invalid"},
      {"no preparation flag", [](Qualification& q) { q.args.pop_back(); }, "managed_preparation_role_invalid"},
      {"another model", [](Qualification& q) { q.request.model_id = "vozu-flash"; }, "managed_preparation_role_invalid"},
      {"larger context", [](Qualification& q) { q.request.context_window_tokens = 32'768; },
       "managed_preparation_role_invalid"},
      {"chat launch naming the vision module",
       [](Qualification& q) {
         q.kind = ServiceKind::llama;
         q.request.provider = "mlx_lm_custom";
         q.args = {"-m", "kelto.inference.managed_mlx_vlm_service"};
       },
       "managed_engine_request_invalid"},
      {"module not after -m",
       [](Qualification& q) {
         q.kind = ServiceKind::llama;
         q.args = {"kelto.inference.managed_mlx_vlm_service", "-m"};
       },
       "managed_engine_request_invalid"},
      {"embedding provider on the chat kind",
       [](Qualification& q) {
         q.kind = ServiceKind::llama;
         q.request.provider = "mlx_embedding_custom";
         q.args = {"-m", "kelto.inference.mlx_embedding_service"};
       },
       "managed_engine_probe_unavailable"},
      {"engine without a worker row",
       [](Qualification& q) {
         q.kind = ServiceKind::llama;
         q.request.provider = "vllm";
       },
       "managed_engine_probe_unavailable"},
      {"no engine root", [](Qualification& q) { q.services.model_engines_directory.reset(); },
       "managed_engine_probe_unavailable"},
      {"no source", [](Qualification& q) { q.services.app_python_source.reset(); }, kUnavailable},
      {"source changed since it was built", [](Qualification& q) { touch(q.src / "kelto/__init__.py"); }, kInvalid},
      {"engine file changed",
       [](Qualification& q) { fx::write_file(q.engine.installation / "lib/python3.12/site-packages/mlx/core.py", "x"); },
       "managed_engine_inventory_invalid"},
      {"another interpreter",
       [](Qualification& q) { q.engine.interpreter = q.engine.installation / "bin/python3"; },
       "managed_engine_inventory_invalid"},
  };
  for (const auto& c : cases) {
    Qualification q;
    c.edit(q);
    EXPECT_EQ(code_of(q.qualify()), c.expected) << c.name;
  }

  // A source without the bootstrap script cannot run any worker.
  Qualification q;
  fs::remove(q.src / "kelto/inference/managed_worker_bootstrap.py");
  q.services.app_python_source = for_launch(development(q.dir / "repo"), {}, std::string(64, '0')).value();
  EXPECT_EQ(code_of(q.qualify()), kUnavailable);
}

TEST(AppPythonSource, PreparedLaunchRevalidation) {
  struct Case {
    std::string name;
    std::function<void(Qualification&, ManagedModelPreparation&)> change;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"request changed", [](auto&, auto& p) { p.request.max_parallel_requests = 2; },
       "managed_preparation_identity_changed"},
      {"time-out changed", [](auto&, auto& p) { p.request.timeout_seconds = 181; },
       "managed_preparation_identity_changed"},
      {"engine interpreter touched", [](Qualification& q, auto&) { touch(q.engine.interpreter); },
       "managed_engine_inventory_invalid"},
      {"engine file added", [](Qualification& q, auto&) { fx::write_file(q.engine.installation / "extra", ""); },
       "managed_engine_inventory_invalid"},
      {"worker source touched",
       [](Qualification& q, auto&) { touch(q.src / "kelto/system_one/mlx_service.py"); }, kInvalid},
  };
  for (const auto& c : cases) {
    Qualification q;
    auto prepared = q.qualify();
    ASSERT_TRUE(prepared) << prepared.error();
    ManagedModelPreparation preparation;
    preparation.request = q.request;
    c.change(q, preparation);
    EXPECT_EQ(code_of(revalidate(**prepared, preparation)), c.expected) << c.name;
  }
}

TEST(AppPythonSource, LoaderEnvironmentIsRestricted) {
  Environment env;
  for (const char* name : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "PYTHONINSPECT", "LD_PRELOAD",
                           "LD_LIBRARY_PATH", "LD_AUDIT", "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH",
                           "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH", "DYLD_FALLBACK_FRAMEWORK_PATH"}) {
    env.set(name, "/attacker");
  }
  env.set("PYTHONNOUSERSITE", "0");
  env.set("PYTHONDONTWRITEBYTECODE", "");
  env.set("HOME", "/home/someone");
  restrict_python_loader_environment(env);
  EXPECT_EQ(env.entries(), (std::vector<std::pair<std::string, std::string>>{
                               {"PYTHONNOUSERSITE", "1"}, {"PYTHONDONTWRITEBYTECODE", "1"}, {"HOME", "/home/someone"}}));
}

}  // namespace
}  // namespace kelto::runtime_control::managed::app_python_source
