// The agent shell started for real: the built terminal helper, bubblewrap
// and bash in one pseudo-terminal, then commands typed into it.

#include "runtime/terminal/launch/sandboxed_shell.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "kelto_test_support/temp_dir.hpp"
#include "session_run.hpp"

namespace kelto::terminal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::optional<std::string> run(TerminalSession& session, std::string_view command) {
  return testing_support::run_to_completion(session, command);
}

std::uint16_t free_port() {
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  (void)::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(probe);
  return ntohs(address.sin_port);
}

class SandboxedShell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = platform::SandboxRunner().availability(); !available) {
      GTEST_SKIP() << "no sandbox here: " << available.error().code();
    }
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "ws");
    fs::create_directories(root_ / "data");
    settings_.env = Environment::from_entries(
        {"HOME=" + (root_ / "home").string(), "KELTO_DATA_ROOT=" + (root_ / "data").string()});
    settings_.helper = []() -> Result<fs::path> { return fs::path(KELTO_TERMINAL_HELPER); };
  }

  TerminalStartRequest inside() const {
    TerminalStartRequest request;
    request.start.terminal_session_id = "t1";
    request.start.command_id = "c1";
    request.start.command = "true";
    request.start.shell = "bash";
    request.start.workspace_root = (root_ / "ws").string();
    request.agent_boundary = AgentBoundary::inside;
    return request;
  }

  // Private folders of shells still on disk.
  std::size_t private_folders() const {
    const fs::path sessions = root_ / "data" / "tmp" / "terminal-sessions";
    if (!fs::exists(sessions)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(sessions), fs::directory_iterator()));
  }

  testing::TempDir dir_;
  fs::path root_;
  SandboxedShellSettings settings_;
};

TEST_F(SandboxedShell, RunsBashInsideTheBoundaryUnderTheHelper) {
  SandboxedShellCommand command(settings_);
  auto session = TerminalSession::launch(inside(), command);
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& s = **session;
  EXPECT_TRUE(s.profile_text());
  ASSERT_TRUE(s.environment_directory());
  EXPECT_EQ(fs::status(*s.environment_directory()).permissions() & fs::perms::all, fs::perms::owner_all);

  auto out = run(s, "pwd; echo made > made.txt && echo wrote; { echo no > /etc/kelto-outside; } 2>/dev/null || echo refused");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find((root_ / "ws").string() + "\r\nwrote\r\nrefused"), std::string::npos) << *out;
  EXPECT_TRUE(fs::exists(root_ / "ws" / "made.txt"));
  EXPECT_FALSE(fs::exists("/etc/kelto-outside"));

  // The helper leads the shell's session; the shell runs inside it.
  std::ifstream exe_name("/proc/" + std::to_string(s.shell_pid()) + "/comm");
  std::string name;
  std::getline(exe_name, name);
  EXPECT_EQ(name, "kelto-terminal-");

  EXPECT_TRUE(s.close(milliseconds(1000)));
  EXPECT_EQ(private_folders(), 0U);
}

// With a managed network the helper isolates the shell from every
// descriptor but those the sandbox was handed: its filter program and the
// listener hand-off must still reach bubblewrap, and the listener bound
// inside the command's network arrives here before the shell runs.
TEST_F(SandboxedShell, ManagedNetworkKeepsTheSandboxDescriptorsAndHandsOutTheListener) {
  const std::uint16_t port = free_port();
  SandboxedShellCommand command(settings_, nullptr, shell::ManagedNetworkAddress{.port = port});
  auto session = TerminalSession::launch(inside(), command);
  ASSERT_TRUE(session.has_value()) << session.error();
  auto& s = **session;
  auto receiver = s.take_listener_receiver();
  ASSERT_TRUE(receiver);
  auto listener = platform::receive_sandbox_listener(receiver.get(), milliseconds(2000));
  ASSERT_TRUE(listener.has_value()) << listener.error();

  const std::string at = "127.0.0.1:" + std::to_string(port);
  auto out = run(s, "echo \"$HTTPS_PROXY $ALL_PROXY [$NO_PROXY] ${KELTO_TERMINAL_HELPER_KEEP_FDS-unset}\"; "
                    "exec 7<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && echo connected; exec 7>&-");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("http://" + at + " socks5h://" + at + " [] unset\r\nconnected"), std::string::npos) << *out;
  const int accepted = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  EXPECT_TRUE(s.close(milliseconds(1000)));
}

TEST_F(SandboxedShell, AFailedBuildLeavesNoPrivateFolder) {
  SandboxedShellCommand managed(settings_, nullptr, shell::ManagedNetworkAddress{.port = free_port()});
  auto denied = inside();
  denied.start.deny_network = true;
  EXPECT_EQ(TerminalSession::launch(denied, managed).error(), Reason("terminal_request_invalid"));

  auto no_helper = settings_;
  no_helper.helper = []() -> Result<fs::path> { return fail(TerminalError::permission_host_unavailable); };
  SandboxedShellCommand without(no_helper);
  EXPECT_EQ(TerminalSession::launch(inside(), without).error(), Reason("terminal_permission_host_unavailable"));

  SandboxedShellCommand plain(settings_);
  auto fish = inside();
  fish.start.shell = "fish";
  EXPECT_EQ(TerminalSession::launch(fish, plain).error(), Reason("terminal_request_invalid"));
  EXPECT_EQ(private_folders(), 0U);
}

TEST(ManagedProxyVariables, LeadEveryToolToTheListenerAndKeepAnOwnSshCommand) {
  const shell::ManagedNetworkAddress address{.address = {127, 0, 0, 1}, .port = 8123};
  auto with_ssh = managed_proxy_variables(address, false);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"HTTP_PROXY", "http://127.0.0.1:8123"},
      {"HTTPS_PROXY", "http://127.0.0.1:8123"},
      {"http_proxy", "http://127.0.0.1:8123"},
      {"https_proxy", "http://127.0.0.1:8123"},
      {"ALL_PROXY", "socks5h://127.0.0.1:8123"},
      {"all_proxy", "socks5h://127.0.0.1:8123"},
      {"GIT_SSH_COMMAND", "/usr/bin/ssh -o 'ProxyCommand=/usr/bin/nc -X 5 -x 127.0.0.1:8123 \"%h\" \"%p\"'"},
      {"NO_PROXY", ""},
      {"no_proxy", ""},
  };
  EXPECT_EQ(with_ssh, expected);
  auto own_ssh = managed_proxy_variables(address, true);
  EXPECT_EQ(own_ssh.size(), expected.size() - 1);
  for (const auto& [name, value] : own_ssh) EXPECT_NE(name, "GIT_SSH_COMMAND");
}

}  // namespace
}  // namespace kelto::terminal
