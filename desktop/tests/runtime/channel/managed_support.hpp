#pragma once

// Shared pieces of the managed-service tests: a control session whose
// managed family is a real supervisor (services start under the supervisor
// mode of the test host), free loopback ports, request text for the start
// operations, and waiting with generous deadlines.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/control_harness.hpp"
#include "kelto_core/json.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/families/managed/supervisor.hpp"
#include "runtime/channel/families/managed/system_one/actor.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"
#include "runtime_composition.hpp"

namespace kelto::runtime_control::managed::testing {

inline constexpr const char* kSupervisorHost = KELTO_SUPERVISOR_TEST_HOST;
inline constexpr const char* kTestService = KELTO_MANAGED_TEST_SERVICE;

using kelto::testing::eventually;
using kelto::testing::read_file;

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string endpoint_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// The "env NAME=VALUE" lines of a service report, by name.
inline std::map<std::string, std::string> reported_environment(const std::string& report) {
  std::map<std::string, std::string> env;
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.starts_with("stdin ")) break;  // what follows is the service's input
    if (!line.starts_with("env ")) continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    env[line.substr(4, eq - 4)] = line.substr(eq + 1);
  }
  return env;
}

inline std::string reported_stdin(const std::string& report) {
  auto at = report.find("\nstdin ");
  if (at == std::string::npos) return {};
  auto end = report.find("\nfd198 ", at);
  return report.substr(at + 7, end - at - 7);
}

// Members of a start request.
struct Start {
  std::string executable = kTestService;
  std::vector<std::string> args{};
  std::map<std::string, std::string> env{};
  std::string endpoint{};
  std::string log_path{};
  std::string extra{};  // further members, already written, without a leading comma

  [[nodiscard]] std::string members() const {
    json::Value args_value = json::Array{};
    for (const auto& a : args) args_value.as_array().emplace_back(a);
    json::Value env_value = json::Object{};
    for (const auto& [k, v] : env) env_value.push(k, v);
    std::string text = "\"executable\":";
    json::append_string(text, executable);
    text += ",\"args\":" + json::write(args_value) + ",\"env\":" + json::write(env_value) + ",\"endpoint\":";
    json::append_string(text, endpoint);
    text += ",\"log_path\":";
    json::append_string(text, log_path);
    if (!extra.empty()) text += "," + extra;
    return text;
  }
};

class ManagedSession {
 public:
  explicit ManagedSession(ManagedPorts ports = kelto::testing::managed_ports(),
                          std::function<void(ManagedConfig&)> adjust = {},
                          std::shared_ptr<platform::GpuMemoryPlatform> gpu = platform::linux_gpu_memory_platform())
      : session_(runtime_control::testing::SessionOptions{.managed = make_supervisor(ports, adjust, gpu)}) {}
  ~ManagedSession() { (void)stop(); }

 private:
  // Built before the session registers its handlers over its services.
  std::shared_ptr<ManagedSupervisor> make_supervisor(ManagedPorts& ports, std::function<void(ManagedConfig&)>& adjust,
                                                     std::shared_ptr<platform::GpuMemoryPlatform>& gpu) {
    std::filesystem::create_directories(logs());
    ManagedConfig config;
    config.desktop_environment = Environment::from_process();
    config.supervisor_executable = kSupervisorHost;
    config.logs_directory = logs();
    config.managed_process_state_dir = dir_ / "state" / "managed_processes";
    config.vault_bootstrap_endpoint = "http://127.0.0.1:1";
    config.runtime_owner = "kelto-native-desktop-host";
    if (adjust) adjust(config);
    supervisor_ = std::make_shared<ManagedSupervisor>(std::move(config), std::move(ports), std::move(gpu));
    return supervisor_;
  }

 public:
  Status stop() {
    if (stopped_) return ok();
    stopped_ = true;
    auto stopped = supervisor_->stop_service();
    (void)session_.stop();
    return stopped;
  }

  [[nodiscard]] std::filesystem::path logs() const { return dir_ / "logs"; }
  [[nodiscard]] std::filesystem::path log(std::string_view name) const { return logs() / std::string(name); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
  [[nodiscard]] ManagedSupervisor& supervisor() { return *supervisor_; }
  [[nodiscard]] ManagedState& state() { return supervisor_->state(); }
  [[nodiscard]] runtime_control::testing::ControlSession& session() { return session_; }
  [[nodiscard]] SessionGate& gate() { return session_.gate(); }

  // One request with the control token over the real channel.
  json::Value call(std::string_view operation, std::string_view members = {}) {
    auto text = session_.request(session_.gate().tokens.control.reveal(), operation, members);
    return session_.call(Lane::runtime_control, text);
  }

  // The receipt of an "accepted" answer ("" otherwise).
  static std::string receipt_of(const json::Value& answer) {
    const json::Value* r = answer.find("receipt");
    return r != nullptr && r->is_string() ? r->as_string() : std::string();
  }

 private:
  kelto::testing::TempDir dir_;
  std::shared_ptr<ManagedSupervisor> supervisor_;  // set while session_ is built
  runtime_control::testing::ControlSession session_;
  bool stopped_ = false;
};

// An executable named "llama-server" that is the test service: a GPU start
// from it is treated as the stock model server.
inline std::string stock_model_server(const ManagedSession& s) {
  auto bin = s.dir() / "bin";
  std::filesystem::create_directories(bin);
  auto link = bin / "llama-server";
  if (!std::filesystem::exists(link)) std::filesystem::create_symlink(kTestService, link);
  return link.string();
}

inline std::string receipt_member(std::string_view receipt) {
  std::string text = "\"receipt\":";
  json::append_string(text, receipt);
  return text;
}

class StandInLaunch final : public PreparedPythonLaunch {};

// A model preparation whose candidates qualify and stay valid; the tests'
// preparations derive from it and add what they observe.
class QualifyingPreparation : public Unavailable<ModelPreparationService> {
 public:
  Result<std::shared_ptr<PreparedPythonLaunch>> qualify_python_preparation(ManagedServices&, ServiceKind,
                                                                           const ManagedPreparationRequest&,
                                                                           std::string_view,
                                                                           std::span<const std::string>) override {
    return std::shared_ptr<PreparedPythonLaunch>(std::make_shared<StandInLaunch>());
  }
  Status revalidate(const PreparedPythonLaunch&, const ManagedModelPreparation&) override { return ok(); }
};

// An Apple GPU of 64 GiB with as much host memory.
inline std::shared_ptr<platform::InMemoryGpuMemoryPlatform> apple_gpu(std::uint64_t free_bytes = 64ull << 30) {
  constexpr std::uint64_t kGiB = 1ull << 30;
  auto gpu = std::make_shared<platform::InMemoryGpuMemoryPlatform>();
  gpu->set_device(platform::MetalDeviceFigures{true, 64 * kGiB});
  gpu->set_host(platform::HostMemoryFigures{free_bytes / 4096, 4096});
  return gpu;
}

// The ports of a session whose system-one actor is the real one.
inline ManagedPorts system_one_ports() {
  ManagedPorts ports = kelto::testing::managed_ports();
  ports.system_one = system_one::make_system_one_actor();
  return ports;
}

// The members of a "start_llama" that starts the test service as a
// preparation candidate: its standard input is written to `report`.
inline std::string candidate_members(ManagedSession& s, std::string_view lane, std::string_view purpose,
                                     std::string_view id, std::string report, double timeout = 180) {
  Start start{.args = {"--report", std::move(report), "--stay"},
              .endpoint = endpoint_of(free_port()),
              .log_path = s.log("candidate.log").string()};
  std::ostringstream timeout_text;
  timeout_text << timeout;
  start.extra = std::string(R"("gpu_device":"mps","lane":")") + std::string(lane) +
                R"(","preparation":{"request":{"preparation_id":")" + std::string(id) +
                R"(","model_id":"norrel-flash","spec_fingerprint":")" + std::string(64, 'a') +
                R"(","model_fingerprint":")" + std::string(64, 'b') + R"(","engine_fingerprint":")" +
                std::string(64, 'c') +
                R"(","provider":"mlx_vlm_custom","engine_version":"1","device_id":"MTL0",)"
                R"("context_window_tokens":32768,"max_parallel_requests":1,"reserved_gpu_ceiling_bytes":1073741824,)"
                R"("timeout_seconds":)" + timeout_text.str() + R"(,"purpose":")" + std::string(purpose) +
                R"("},"safety_margin_bytes":0})";
  return start.members();
}

}  // namespace kelto::runtime_control::managed::testing
