#include "runtime_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "kelto_platform/process.hpp"
#include "kelto_platform/process_group.hpp"
#include "runtime/controller/process_tree.hpp"
#include "runtime/controller/session_identity.hpp"

namespace kelto::testing {

std::filesystem::path test_runtime_program() { return KELTO_TEST_RUNTIME_PROGRAM; }

std::uint16_t free_loopback_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

bool loopback_accepts(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<RuntimeReport> read_runtime_report(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  RuntimeReport report;
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto kind = line.substr(0, space);
    auto rest = line.substr(space + 1);
    auto eq = rest.find('=');
    if (kind == "pid") report.pid = std::stoi(rest);
    if (kind == "pgid") report.pgid = std::stoi(rest);
    if (kind == "arg") report.args.push_back(rest);
    if (kind == "env" && eq != std::string::npos) report.env[rest.substr(0, eq)] = rest.substr(eq + 1);
    if (kind == "handoff" && eq != std::string::npos) {
      report.handoff[rest.substr(0, eq)] = rest.substr(eq + 1);
    }
  }
  return report;
}

std::optional<RuntimeReport> wait_runtime_report(const std::filesystem::path& path,
                                                 std::chrono::milliseconds timeout) {
  std::optional<RuntimeReport> report;
  (void)wait_until([&] { return (report = read_runtime_report(path)).has_value(); }, timeout);
  return report;
}

std::map<std::string, std::string> lane_answers(const std::filesystem::path& report) {
  std::map<std::string, std::string> out;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("lane ")) continue;
    auto eq = line.find('=');
    out[line.substr(5, eq - 5)] = line.substr(eq + 1);
  }
  return out;
}

bool group_exists(int group) {
  return platform::ProcessGroup::by_id(group).presence() ==
         platform::ProcessGroup::Presence::running;
}

RuntimeFixture::RuntimeFixture(StandInConfig config)
    : port(free_loopback_port()),
      env(std::make_shared<SharedEnvironment>(Environment::from_process())),
      services(std::make_shared<StandInServices>(std::move(config))),
      controller(runtime::controller::RuntimeController::with_viewer_sessions(nullptr, env,
                                                                               session_services_of(services))) {
  env->set("KELTO_APP_STATE_DIR", (dir / "state").string());
  env->remove("KELTO_RUNTIME_LOCK_PATH");
  env->remove("KELTO_PACKAGED_RUNTIME_LOCK_PATH");
  env->remove("KELTO_HOME");
  env->remove("KELTO_DATA_ROOT");
  env->remove("KELTO_DESKTOP_CORE_PROTOCOL_STDOUT");
  if (services->config.chrome_socket.empty()) services->config.chrome_socket = dir / "chrome.sock";
}

StderrCapture::StderrCapture(std::filesystem::path file) : file_(std::move(file)) {
  saved_ = ::dup(STDERR_FILENO);
  int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

std::string StderrCapture::finish() {
  if (saved_ >= 0) {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::ifstream in(file_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RuntimeFixture::backend_url() const {
  return "http://127.0.0.1:" + std::to_string(port);
}

runtime::controller::RuntimeLaunchSpec RuntimeFixture::spec(std::string behaviour) const {
  runtime::controller::RuntimeLaunchSpec spec;
  spec.program = test_runtime_program().string();
  spec.session_id = runtime::controller::generated_session_id(Environment{}, false).value();
  spec.packaged = false;
  spec.cwd = dir.path();
  spec.env = {{"KELTO_BACKEND_URL", backend_url()},
              {"KELTO_TEST_RUNTIME_BEHAVIOUR", std::move(behaviour)},
              {"KELTO_TEST_RUNTIME_REPORT", report_path().string()},
              {"KELTO_RUNTIME_LOCK_PATH", lock_path().string()}};
  return spec;
}

}  // namespace kelto::testing
