// A model preparation launched exactly as the desktop launches one: the
// real preparation service (no stand-in qualification), a fixture engine
// installation whose interpreter is our preparation worker, and the
// application's worker sources from a development checkout named by the
// runtime launch. The worker runs the rewritten command line in the
// restricted loader environment, reports, observes, is promoted and serves;
// an engine file or worker source changed between the qualification and the
// spawn starts nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "engine_fixture.hpp"
#include "managed_support.hpp"
#include "preparation_port.hpp"
#include "runtime/channel/families/managed/preparation_service.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::runtime_control::managed {
namespace {

namespace fs = std::filesystem;
namespace fx = kelto::testing::engine_fixture;
using runtime_control::testing::kind_of;
using runtime_control::testing::reason_of;
using testing::endpoint_of;
using testing::eventually;
using testing::fitting_profile;
using testing::free_port;
using testing::kGiBytes;
using testing::ManagedSession;
using testing::prepared_request;
using testing::read_file;
using testing::receipt_member;
using testing::signing_available;
using testing::Start;

constexpr const char* kWorker = KELTO_PREPARATION_WORKER;
constexpr std::string_view kChatModule = "kelto.inference.managed_mlx_chat_service";

// The preparation tests' Apple device, with a hook run once at the next
// reading: the supervisor reads the device only after the launch was
// qualified and before it spawns.
class HookedGpu final : public platform::GpuMemoryPlatform {
 public:
  std::shared_ptr<platform::InMemoryGpuMemoryPlatform> inner = testing::preparation_gpu();

  void at_next_reading(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
    fired_ = false;
  }
  [[nodiscard]] bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  std::optional<platform::MetalDeviceFigures> default_metal_device() override {
    run_hook();
    return inner->default_metal_device();
  }
  std::optional<platform::HostMemoryFigures> host_memory() override {
    run_hook();
    return inner->host_memory();
  }

 private:
  void run_hook() {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      hook = std::exchange(hook_, nullptr);
      if (hook) fired_ = true;
    }
    if (hook) hook();
  }
  std::mutex mutex_;
  std::function<void()> hook_;
  bool fired_ = false;
};

ManagedPorts real_ports() {
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.model_preparation = make_model_preparation_service();
  return ports;
}

// A session whose runtime runs from a development checkout and whose
// backend named the runtime root holding the chat engine installation.
struct Installed {
  std::shared_ptr<HookedGpu> gpu = std::make_shared<HookedGpu>();
  ManagedSession s{real_ports(), {}, gpu};
  fs::path repo = s.dir() / "repo";
  fs::path src = fx::build_source_tree(repo);
  fx::BuiltEngine engine = fx::build_engine(s.dir() / "runtime" / "model-engines", engine_spec());
  ManagedPreparationRequest request = chat_request();
  fs::path out = s.dir() / "worker.out";

  static fx::EngineSpec engine_spec() {
    fx::EngineSpec spec;
    spec.engine_id = "mlx-lm";
    spec.version = "0.4.1";
    spec.files[spec.python] = {{}, true, fs::path(kWorker)};
    return spec;
  }
  ManagedPreparationRequest chat_request() const {
    auto r = prepared_request(ServiceKind::llama);
    r.engine_fingerprint = engine.fingerprint;
    return r;
  }

  // The runtime's launch and the backend that names the runtime root.
  void launch_runtime() {
    runtime::controller::RuntimeLaunchSpec launch;
    launch.env = {{"KELTO_REPO_ROOT", repo.string()}};
    s.supervisor().record_runtime_launch(launch, true);
    Start backend{.args = {"--stay"},
                  .env = {{"KELTO_RUNTIME_ROOT", (s.dir() / "runtime").string()}},
                  .endpoint = endpoint_of(free_port()),
                  .log_path = s.log("backend.log").string()};
    auto accepted = s.call("start_backend", backend.members());
    ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  }

  // The "start_llama" of the worker as the desktop's runtime asks for it,
  // with loader overrides the launch must not pass on.
  json::Value start_worker() {
    const auto profile_path = s.dir() / "profile.json";
    std::ofstream(profile_path) << json::write(fitting_profile(request));
    Start start{.executable = engine.interpreter.string(),
                .args = {"-m", std::string(kChatModule), "--out", out.string(), "--profile", profile_path.string(),
                         "--measure", "--session", s.gate().session_id, "--observe-ms", "20000"},
                .env = {{"PYTHONPATH", "/attacker"},
                        {"PYTHONHOME", "/attacker"},
                        {"PYTHONSTARTUP", "/attacker/start.py"},
                        {"PYTHONNOUSERSITE", "0"},
                        {"LD_PRELOAD", "/attacker/hook.so"},
                        {"LD_AUDIT", "/attacker/audit.so"},
                        {"KELTO_FIXTURE_KEPT", "yes"}},
                .endpoint = endpoint_of(free_port()),
                .log_path = s.log("worker.log").string()};
    start.extra = R"("gpu_device":"mps","lane":"main","preparation":{"request":)" +
                  preparation_request_document(request) + R"(,"safety_margin_bytes":0})";
    return s.call("start_llama", start.members());
  }

  [[nodiscard]] bool said(std::string_view line) const {
    return read_file(out).find("\n" + std::string(line) + "\n") != std::string::npos;
  }
};

// The worker's record split into its argument list and its environment.
struct Recorded {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

Recorded recorded(const fs::path& out) {
  Recorded r;
  std::istringstream in(read_file(out));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("arg ")) r.args.push_back(line.substr(4));
    if (line.starts_with("env ")) {
      const auto eq = line.find('=');
      r.env[line.substr(4, eq - 4)] = eq == std::string::npos ? "" : line.substr(eq + 1);
    }
  }
  return r;
}

TEST(PreparationLaunch, QualifiedWorkerRunsIsolatedReportsIsPromotedAndServes) {
  ASSERT_TRUE(signing_available()) << "worker signing unavailable";
  Installed in;
  ASSERT_NO_FATAL_FAILURE(in.launch_runtime());
  auto accepted = in.start_worker();
  ASSERT_EQ(kind_of(accepted), "accepted") << json::write(accepted);
  const std::string receipt = ManagedSession::receipt_of(accepted);
  const std::string id = in.request.preparation_id;

  // Every message of the worker passed the installation's re-check.
  ASSERT_TRUE(eventually([&] { return in.said("measure managed_preparation_residency_unavailable"); }))
      << read_file(in.out);
  ASSERT_TRUE(eventually([&] { return in.said("decision waiting managed_preparation_waiting_for_promotion"); }))
      << read_file(in.out);

  // The command line: the interpreter isolated from its environment, the
  // bootstrap from the verified sources, the role's module, then the
  // launch's own arguments; "-m" is gone.
  const Recorded run = recorded(in.out);
  ASSERT_FALSE(run.args.empty());
  const std::vector<std::string> expected{"-I",
                                          "-B",
                                          (in.src / "kelto/inference/managed_worker_bootstrap.py").string(),
                                          std::string(kChatModule),
                                          "--out",
                                          in.out.string(),
                                          "--profile",
                                          (in.s.dir() / "profile.json").string(),
                                          "--measure",
                                          "--session",
                                          in.s.gate().session_id,
                                          "--observe-ms",
                                          "20000"};
  EXPECT_EQ(std::vector<std::string>(run.args.begin() + 1, run.args.end()), expected);
  // The loader environment: the overrides removed, the interpreter's own
  // switches forced, the launch's plain variables kept.
  for (const char* removed : {"PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"}) {
    EXPECT_FALSE(run.env.contains(removed)) << removed;
  }
  EXPECT_EQ(run.env.at("PYTHONNOUSERSITE"), "1");
  EXPECT_EQ(run.env.at("PYTHONDONTWRITEBYTECODE"), "1");
  EXPECT_EQ(run.env.at("KELTO_FIXTURE_KEPT"), "yes");
  EXPECT_EQ(run.env.at("KELTO_MANAGED_SERVICE"), "llama");

  auto promoted = in.s.call("promote_model_preparation",
                            R"("preparation_id":")" + id + "\"," + receipt_member(receipt) + R"(,"idle_verified":true)");
  ASSERT_EQ(reason_of(promoted), "managed_preparation_promoted") << json::write(promoted);
  EXPECT_TRUE(eventually([&] { return in.said("decision promoted managed_preparation_promoted"); }))
      << read_file(in.out);
  auto ready = in.s.call("mark_gpu_ready", R"("lane":"main",)" + receipt_member(receipt));
  EXPECT_EQ(reason_of(ready), "managed_llama_running") << json::write(ready);
  std::string key;
  {
    auto services = in.s.state().services.lock(kPoisoned);
    const auto& reservation = (*services)->gpu_reservations.at(receipt);
    EXPECT_EQ(reservation.state, "resident");
    EXPECT_EQ(reservation.capacity_kind, "full_context_requests");
    EXPECT_EQ(reservation.total_kv_tokens, in.request.context_window_tokens * in.request.max_parallel_requests);
    EXPECT_EQ((*services)->instance_receipts(ServiceKind::llama), std::vector<std::string>{receipt});
    key = (*services)->preparations.at(id).signing_key.reveal();
  }

  const std::string said = read_file(in.out);
  EXPECT_EQ(said.find("unverified"), std::string::npos) << said;
  EXPECT_EQ(said.find("refused"), std::string::npos) << said;
  // The preparation key reached the worker on its hand-off only: not in its
  // environment or arguments, not on its standard error, not in any log.
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(said.find(key), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(in.s.logs())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find(key), std::string::npos) << entry.path();
    }
  }
}

TEST(PreparationLaunch, FilesChangedAfterQualificationStartNothing) {
  struct Case {
    const char* name;
    std::function<fs::path(const Installed&)> file;
    std::string_view code;
  };
  const std::vector<Case> cases{
      {"engine file",
       [](const Installed& in) { return in.engine.installation / "lib/python3.12/site-packages/mlx/__init__.py"; },
       "managed_engine_inventory_invalid"},
      {"worker source", [](const Installed& in) { return in.src / "kelto/inference/managed_mlx_chat_service.py"; },
       "managed_worker_source_invalid"},
  };
  for (const auto& c : cases) {
    Installed in;
    ASSERT_NO_FATAL_FAILURE(in.launch_runtime());
    const fs::path changed = c.file(in);
    in.gpu->at_next_reading([&] { fx::write_file(changed, "# changed\n"); });
    auto refused = in.start_worker();
    ASSERT_TRUE(in.gpu->fired()) << c.name << ": not changed between qualification and spawn";
    EXPECT_EQ(reason_of(refused), c.code) << c.name << ": " << json::write(refused);
    {
      auto services = in.s.state().services.lock(kPoisoned);
      EXPECT_TRUE((*services)->preparations.empty()) << c.name;
      EXPECT_TRUE((*services)->prepared_launches.empty()) << c.name;
      EXPECT_TRUE((*services)->gpu_reservations.empty()) << c.name;
      EXPECT_TRUE((*services)->instance_receipts(ServiceKind::llama).empty()) << c.name;
    }
    // A worker that may have been spawned never got its hand-off: it never
    // talked to the desktop.
    const std::string said = read_file(in.out);
    EXPECT_EQ(said.find("measure "), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(said.find("decision "), std::string::npos) << c.name << ": " << said;
  }
}

}  // namespace
}  // namespace kelto::runtime_control::managed
