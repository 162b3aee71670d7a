#pragma once

// Sessions of the real runtime control bridge for tests: an environment
// value of their own, a keep-awake owner over the in-memory power platform,
// and session services that record what the bridge asks of them and fail on
// request.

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
#include "runtime/channel/bridge/runtime_control_bridge.hpp"
#include "runtime/channel/bridge_inner.hpp"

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

class FakeCredentials final : public SessionCredentialBroker {
 public:
  explicit FakeCredentials(Fakes fakes) : f_(std::move(fakes)) {}
  Status bind_run_store(const std::filesystem::path&) override { return call("credentials.bind_run_store"); }
  Status attach_capture_coordinator(const std::shared_ptr<runtime::controller::ComputerUseManager>&) override {
    return call("credentials.attach_capture_coordinator");
  }
  Result<std::shared_ptr<runtime::controller::ChromeCredentialAuthority>> attach_chrome_authority() override {
    KELTO_TRY_STATUS(call("credentials.attach_chrome_authority"));
    return std::shared_ptr<runtime::controller::ChromeCredentialAuthority>();
  }
  Status initialize_credential_journals(const std::filesystem::path& app_state,
                                        const std::filesystem::path& exposure) override {
    return call("credentials.journals " + app_state.string() + " " + exposure.string(),
                "credentials.journals");
  }
  Status freeze_browser_checkpoint() override { return call("credentials.freeze"); }
  Status shutdown() override { return call("credentials.shutdown"); }

 private:
  Status call(const std::string& text, const std::string& key = {}) {
    f_.record->add(text);
    return f_.outcomes->outcome(key.empty() ? text : key);
  }
  Fakes f_;
};

class FakeSpeech final : public SessionSpeechManager {
 public:
  explicit FakeSpeech(Fakes fakes) : f_(std::move(fakes)) {}
  Status configure_macos_screenshots_with_capture_owner(
      const std::shared_ptr<runtime::controller::CaptureOwner>&) override {
    return ok();
  }
  Result<SpeechReceipt> request(const payload::SpeechCapture&) override { return fail("runtime_control_unavailable"); }
  Result<ScreenContextReceipt> screen_context_request(const payload::SpeechObservation&) override {
    return fail("runtime_control_unavailable");
  }
  Status shutdown() override {
    f_.record->add("speech.shutdown");
    if (f_.outcomes->during_speech_shutdown) f_.outcomes->during_speech_shutdown();
    return f_.outcomes->outcome("speech.shutdown");
  }

 private:
  Fakes f_;
};

class FakeTerminals final : public TerminalProcessManager {
 public:
  explicit FakeTerminals(Fakes fakes) : f_(std::move(fakes)) {}
  CommandPolicyRetirement retire_command_policy() override {
    f_.record->add("terminals.retire");
    return f_.outcomes->retirement;
  }
  Status cancel_all(std::uint32_t grace_ms) override {
    f_.record->add("terminals.cancel_all " + std::to_string(grace_ms));
    return f_.outcomes->outcome("terminals.cancel_all");
  }

 private:
  Fakes f_;
};

// One class for the managers whose only call is a stop.
class FakeStopper final : public CodeIntelligenceProcessManager,
                          public ChromeProcessManager,
                          public managed::GatewayListener {
 public:
  FakeStopper(Fakes fakes, std::string name) : f_(std::move(fakes)), name_(std::move(name)) {}
  Status stop_all() override { return call(); }
  Status shutdown() override { return call(); }
  Status stop() override { return call(); }
  Status start(std::string_view, std::string_view) override { return call(); }

 private:
  Status call() {
    f_.record->add(name_);
    return f_.outcomes->outcome(name_);
  }
  Fakes f_;
  std::string name_;
};

class FakeBrowserProcesses final : public BrowserProcessManager {
 public:
  FakeBrowserProcesses(Fakes fakes, const BrowserManagerStart& start) : f_(std::move(fakes)) {
    f_.record->add(std::string("browser.create full=") + (start.full_runtime ? "1" : "0"));
  }
  Status initialize_credential_history(const std::filesystem::path& dir) override {
    f_.record->add("browser.history " + dir.string());
    return f_.outcomes->outcome("browser.history");
  }
  Status shutdown() override {
    f_.record->add("browser.shutdown");
    return f_.outcomes->outcome("browser.shutdown");
  }

 private:
  Fakes f_;
};

class FakeManaged final : public Unavailable<ManagedServicesPort> {
 public:
  explicit FakeManaged(Fakes fakes) : f_(std::move(fakes)) {}
  void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec, bool own_session) override {
    f_.record->add("managed.record " + spec.session_id + (own_session ? " own" : " other"));
  }
  Status stop_service(BridgeInner&) override {
    f_.record->add("managed.stop");
    return f_.outcomes->outcome("managed.stop");
  }

 private:
  Fakes f_;
};

inline SessionServiceFactories fake_factories(const Fakes& fakes) {
  SessionServiceFactories f;
  f.credential_broker = [fakes](std::string_view) { return std::make_shared<FakeCredentials>(fakes); };
  f.speech = [fakes] { return std::make_shared<FakeSpeech>(fakes); };
  f.terminals = [fakes](const std::shared_ptr<SessionCredentialBroker>&) {
    return std::make_shared<FakeTerminals>(fakes);
  };
  f.code_intelligence = [fakes] { return std::make_shared<FakeStopper>(fakes, "code.stop_all"); };
  f.chrome = [fakes] { return std::make_shared<FakeStopper>(fakes, "chrome.shutdown"); };
  f.gateway_listener = [fakes] { return std::make_shared<FakeStopper>(fakes, "gateway.stop"); };
  f.browser_processes = [fakes](const BrowserManagerStart& start) {
    return std::make_shared<FakeBrowserProcesses>(fakes, start);
  };
  f.families = [fakes] {
    FamilyServices families;
    families.managed = std::make_shared<FakeManaged>(fakes);
    return families;
  };
  return f;
}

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
  SessionServiceFactories factories = fake_factories(fakes);
  EntropySource entropy = system_entropy();

  [[nodiscard]] BridgeDependencies dependencies() {
    return BridgeDependencies{env, factories, entropy, owner.get()};
  }
  [[nodiscard]] Result<RuntimeControlBridge> start(std::string_view session_id = "session-1",
                                                   bool full_runtime = false, bool packaged = false) {
    return RuntimeControlBridge::start_with_native_callbacks(session_id, packaged, nullptr, nullptr,
                                                             full_runtime, dependencies());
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

// One request of the channel's envelope with `token` on `port`.
inline std::string request_text(std::string_view token, std::string_view session_id, std::string_view operation) {
  std::string text = "{\"auth_token\":";
  json::append_string(text, token);
  text += ",\"session_id\":";
  json::append_string(text, session_id);
  text += ",\"operation\":";
  json::append_string(text, operation);
  text += "}";
  return text;
}

inline std::string reason_of(std::string_view answer_line) {
  auto parsed = json::parse(answer_line);
  if (!parsed) return "<no answer>";
  const json::Value* code = parsed->find("reason_code");
  return code && code->is_string() ? code->as_string() : "";
}

}  // namespace kelto::runtime_control::testing
