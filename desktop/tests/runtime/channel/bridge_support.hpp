#pragma once

// Sessions of the real runtime control bridge for tests: an environment
// value of their own, a keep-awake owner over the in-memory power platform,
// and session services that record what the bridge asks of them and fail on
// request. A test that looks inside a session includes bridge_inner.hpp
// itself.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/shared_environment.hpp"
#include "kelto_platform/power.hpp"
#include "kelto_test_support/call_log.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/proc_self.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "harness/request_text.hpp"
#include "runtime/channel/bridge/runtime_control_bridge.hpp"
#include "runtime/channel/bridge/session_services.hpp"
#include "runtime_composition.hpp"

namespace kelto::runtime_control::testing {

using kelto::testing::CallLog;
using kelto::testing::entries_of;

// A failure code per service call; an absent entry succeeds.
struct FakeOutcomes {
  std::map<std::string, std::string> failures;
  CommandPolicyRetirement retirement = CommandPolicyRetirement::done;
  // Runs inside the speech manager's shutdown.
  std::function<void()> during_speech_shutdown;

  [[nodiscard]] Status outcome(const std::string& call) const {
    auto it = failures.find(call);
    if (it == failures.end()) return ok();
    return fail(it->second);
  }
};

struct Fakes {
  std::shared_ptr<FakeOutcomes> outcomes = std::make_shared<FakeOutcomes>();
  std::shared_ptr<CallLog> record = std::make_shared<CallLog>();
};

// Sessions whose services record what the bridge asks of them and fail on
// request; what a test sets below replaces the fake (or the stand-in) for
// every session started after. The fakes themselves live in
// bridge_support.cpp.
class FakeSessions : public kelto::testing::UnavailableSessions {
  // First, since the members below capture it.
  Fakes fakes_;

 public:
  explicit FakeSessions(Fakes fakes);

  std::shared_ptr<BrowserTaskPolicy> browser_task_policy;
  std::shared_ptr<ScriptRuntimeAdmitter> script_runtime_admitter;
  std::function<std::shared_ptr<ManagedServicesPort>()> managed;
  // Changes the session's handlers once they are registered from its
  // services.
  std::function<void(FamilyHandlers&)> adjust_handlers;

  std::shared_ptr<SessionCredentialBroker> credential_broker(std::string_view) override;
  std::shared_ptr<TerminalProcessManager> terminals(const std::shared_ptr<SessionCredentialBroker>&) override;
  std::shared_ptr<SessionSpeechManager> speech() override;
  std::shared_ptr<CodeIntelligenceProcessManager> code_intelligence() override;
  std::shared_ptr<ChromeProcessManager> chrome(const std::shared_ptr<SharedEnvironment>& desktop_environment) override;
  std::shared_ptr<managed::GatewayListener> gateway_listener() override;
  std::shared_ptr<BrowserTaskPolicy> browser_tasks() override { return browser_task_policy; }
  std::shared_ptr<ScriptRuntimeAdmitter> script_runtime() override { return script_runtime_admitter; }
  FamilyServices family_services(const FamilySessionStart& start) override;
  std::shared_ptr<BrowserProcessManager> browser_processes(const BrowserManagerStart& start) override;
  FamilyHandlers family_handlers(BridgeInner& session) override;
};

// Open descriptors of this process (the listing's own one included).
inline std::size_t descriptor_count() { return entries_of("/proc/self/fd"); }

// Standard error redirected into a file while the object lives.
class StderrCapture {
 public:
  explicit StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Restores standard error and gives what was written meanwhile.
  std::string finish() {
    restore();
    std::ifstream in(file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

// Threads of this process, from /proc/self/task.
inline std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

inline std::uint16_t port_of(std::string_view endpoint) {
  return static_cast<std::uint16_t>(std::stoi(std::string(endpoint.substr(endpoint.rfind(':') + 1))));
}

// Whether 127.0.0.1:port accepts a connection now.
inline bool accepts(std::uint16_t port) {
  kelto::testing::LoopbackConnection connection(port);
  return connection.connected();
}

class BridgeFixture {
 public:
  BridgeFixture()
      : env(std::make_shared<SharedEnvironment>(Environment::from_entries({"HOME=" + dir.path().string()}))),
        power(std::make_shared<power::InMemoryPowerPlatform>()),
        owner(std::make_unique<power::KeepAwakeOwner>(power)) {}

  kelto::testing::TempDir dir;
  std::shared_ptr<SharedEnvironment> env;
  std::shared_ptr<power::InMemoryPowerPlatform> power;
  std::unique_ptr<power::KeepAwakeOwner> owner;
  Fakes fakes;
  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>(fakes);
  EntropySource entropy = system_entropy();

  [[nodiscard]] BridgeDependencies dependencies(std::shared_ptr<SessionFactory> factory) {
    return BridgeDependencies{.sessions = std::move(factory), .entropy = entropy, .keep_awake = owner.get()};
  }
  [[nodiscard]] Result<RuntimeControlBridge> start(std::string_view session_id = "session-1",
                                                   bool full_runtime = false, bool packaged = false) {
    return start_with(sessions, session_id, full_runtime, packaged);
  }
  // A start whose services come from another factory.
  [[nodiscard]] Result<RuntimeControlBridge> start_with(std::shared_ptr<SessionFactory> factory,
                                                        std::string_view session_id = "session-1",
                                                        bool full_runtime = false, bool packaged = false) {
    runtime::controller::ControlBridgeStart request{std::string(session_id), packaged, nullptr, nullptr,
                                                    full_runtime, env};
    return RuntimeControlBridge::start_with_native_callbacks(request, dependencies(std::move(factory)));
  }
};

// A development checkout the widget binding accepts: an executable
// "interpreter", the application module under src/, and a launch of it for
// `session_id` with KELTO_REPO_ROOT and KELTO_BACKEND_URL set.
struct DevelopmentBackend {
  std::filesystem::path repo;
  std::filesystem::path interpreter;
  std::filesystem::path module;
  runtime::controller::RuntimeLaunchSpec spec;
};

inline DevelopmentBackend development_backend(const std::filesystem::path& dir, std::string session_id,
                                              std::uint16_t port = 8765) {
  namespace fs = std::filesystem;
  DevelopmentBackend backend;
  backend.repo = fs::canonical(dir) / "repo";
  fs::create_directories(backend.repo / "src" / "kelto" / "server");
  backend.module = backend.repo / "src" / "kelto" / "server" / "app.py";
  std::ofstream(backend.module) << "app = None\n";
  fs::create_directories(dir / "bin");
  backend.interpreter = fs::canonical(dir) / "bin" / "python3";
  std::ofstream(backend.interpreter) << "#!/bin/sh\n";
  fs::permissions(backend.interpreter, fs::perms::owner_all);
  backend.spec.program = backend.interpreter.string();
  backend.spec.session_id = std::move(session_id);
  backend.spec.packaged = false;
  backend.spec.env = {{"KELTO_REPO_ROOT", backend.repo.string()},
                      {"KELTO_BACKEND_URL", "http://127.0.0.1:" + std::to_string(port)}};
  return backend;
}

inline std::string reason_of(std::string_view answer_line) {
  auto parsed = json::parse(answer_line);
  if (!parsed) return "<no answer>";
  const json::Value* code = parsed->find("reason_code");
  return code && code->is_string() ? code->as_string() : "";
}

}  // namespace kelto::runtime_control::testing
