// The helper run for real: its own children, pipes and a pseudo-terminal.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char* kHelper = KELTO_TERMINAL_HELPER;

struct Ended {
  int status = 0;
  std::string out;
  std::string err;
  [[nodiscard]] std::optional<int> exit_code() const {
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
  }
  [[nodiscard]] std::optional<int> signal() const {
    return WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
  }
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// A running helper with its output on pipes (standard input: /dev/null).
class Running {
 public:
  // `keep_fd` reaches the helper open, at `keep_at` when that is given.
  Running(std::vector<std::string> args, std::vector<std::string> env, int keep_fd = -1, int keep_at = -1) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (keep_fd >= 0 && keep_at >= 0 && keep_fd != keep_at) {
        ::dup2(keep_fd, keep_at);
      } else if (keep_fd >= 0) {
        // Already at its number (dup2 would leave it close-on-exec).
        ::fcntl(keep_fd, F_SETFD, 0);
      }
      // The test runner may have left signals ignored or blocked.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv{const_cast<char*>(kHelper)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
      ::execve(kHelper, argv.data(), envp.data());
      ::_exit(99);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Reads standard output up to and including `line`.
  bool wait_for_line(const std::string& line) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (seen_.find(line + "\n") != std::string::npos) return true;
      pollfd ready{out_, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[512];
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return seen_.find(line + "\n") != std::string::npos;
        seen_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

  Ended finish() {
    Ended ended;
    ended.out = seen_ + read_all(out_);
    ended.err = read_all(err_);
    ::waitpid(pid_, &ended.status, 0);
    pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string seen_;
};

std::vector<std::string> plain_environment() { return {"PATH=/usr/bin:/bin"}; }

Ended run(std::vector<std::string> args, std::vector<std::string> env = plain_environment(), int keep_fd = -1,
          int keep_at = -1) {
  Running running(std::move(args), std::move(env), keep_fd, keep_at);
  return running.finish();
}

std::string usage() { return "kelto-terminal-helper: usage: kelto-terminal-helper <absolute-program> [arguments...]\n"; }

TEST(TerminalHelper, RefusesABadCommandLineBeforeAnythingElse) {
  struct Case {
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}},
      {{"--private-managed-network-isolation"}},
      {{"sh", "-c", "true"}},
      {{"--private-managed-network-isolation", "bin/sh"}},
      {{""}},
  };
  for (const auto& c : cases) {
    auto ended = run(c.args);
    EXPECT_EQ(ended.exit_code(), 64);
    EXPECT_EQ(ended.err, usage());
    EXPECT_EQ(ended.out, "");
  }
}

TEST(TerminalHelper, PassesArgumentsThroughAndDropsItsStageVariable) {
  // The switch after the program is the program's own argument; the stage
  // variable of either value never reaches the program.
  for (const char* stage : {"KELTO_TERMINAL_HELPER_DISCLAIMED=1x", "KELTO_TERMINAL_HELPER_DISCLAIMED="}) {
    auto ended = run({"/bin/sh", "-c", "printf '%s|' \"$0\" \"$1\" \"${KELTO_TERMINAL_HELPER_DISCLAIMED-unset}\"",
                      "/bin/sh", "--private-managed-network-isolation"},
                     {"PATH=/usr/bin:/bin", stage});
    EXPECT_EQ(ended.exit_code(), 0) << ended.err;
    EXPECT_EQ(ended.out, "/bin/sh|--private-managed-network-isolation|unset|");
    EXPECT_EQ(ended.err, "");
  }
}

TEST(TerminalHelper, EndsTheWayItsProgramEnded) {
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}).exit_code(), 3);
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 0"}).exit_code(), 0);
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -KILL $$"}).signal(), SIGKILL);
  EXPECT_EQ(run({"/bin/sh", "-c", "kill -USR1 $$"}).signal(), SIGUSR1);
}

TEST(TerminalHelper, ReturnsTheSignalNumberPlus128WhenItSurvivesTheSignal) {
  // As the first process of a process namespace the helper ignores a signal
  // it sends itself with the default action, so it survives to return.
  if (std::system("unshare -Upf --map-root-user true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no user and process namespaces here";
  }
  auto ended = run({"/usr/bin/unshare", "-Upf", "--map-root-user", kHelper, "/bin/sh", "-c", "kill -TERM $$"});
  // unshare runs the helper; the helper is the namespace's pid 1.
  EXPECT_EQ(ended.exit_code(), 128 + SIGTERM) << ended.err;
}

TEST(TerminalHelper, ReportsAProgramThatCannotStart) {
  auto ended = run({"/nonexistent/program", "x"});
  EXPECT_EQ(ended.exit_code(), 127);
  EXPECT_EQ(ended.err, "kelto-terminal-helper: could not start /nonexistent/program (No such file or directory)\n");
}

TEST(TerminalHelper, ForwardsEndRequestsButNotInterrupts) {
  for (int signal : {SIGTERM, SIGHUP}) {
    Running running({"/bin/sh", "-c",
                     "trap 'echo ended; exit 7' TERM HUP; trap 'echo interrupted' INT; echo ready; "
                     "while :; do sleep 0.02; done"},
                    plain_environment());
    ASSERT_TRUE(running.wait_for_line("ready"));
    // An interrupt sent to the helper alone is neither forwarded nor fatal.
    ASSERT_EQ(::kill(running.pid(), SIGINT), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(::kill(running.pid(), signal), 0);
    auto ended = running.finish();
    EXPECT_EQ(ended.exit_code(), 7) << signal;
    EXPECT_EQ(ended.out, "ready\nended\n") << signal;
  }
}

TEST(TerminalHelper, IsolationLeavesNothingAboveStandardError) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  int kept = ::fcntl(pipes[0], F_DUPFD_CLOEXEC, 57);
  ASSERT_GE(kept, 57);
  const std::string probe = "test -e /proc/$$/fd/" + std::to_string(kept) + " && echo open || echo closed";
  EXPECT_EQ(run({"/bin/sh", "-c", probe}, plain_environment(), kept).out, "open\n");
  EXPECT_EQ(run({"--private-managed-network-isolation", "/bin/sh", "-c", probe}, plain_environment(), kept).out,
            "closed\n");
  ::close(kept);
  ::close(pipes[0]);
  ::close(pipes[1]);
}

// The sandbox a managed shell runs in needs its own descriptors from 3 up;
// isolation keeps exactly the count it is told and closes the rest.
TEST(TerminalHelper, IsolationKeepsTheSandboxDescriptorsItIsTold) {
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  // Inheritable, as a descriptor the desktop forgot would be.
  int stray = ::fcntl(pipes[0], F_DUPFD, 57);
  ASSERT_GE(stray, 57);
  const std::string probe = "for fd in 3 " + std::to_string(stray) +
                            "; do test -e /proc/$$/fd/$fd && printf o || printf c; done; "
                            "echo \" ${KELTO_TERMINAL_HELPER_KEEP_FDS-unset}\"";
  struct Case {
    const char* keep;
    int exit_code;
    const char* out;
  } cases[] = {
      {nullptr, 0, "cc unset\n"},
      {"1", 0, "oc unset\n"},
      {"2", 0, "oc unset\n"},
      {"0", 126, ""},
      {"x1", 126, ""},
      {"99999", 126, ""},
  };
  for (const auto& c : cases) {
    auto env = plain_environment();
    if (c.keep != nullptr) env.push_back(std::string("KELTO_TERMINAL_HELPER_KEEP_FDS=") + c.keep);
    // fd 3 is the sandbox's, the stray one is not.
    Running running({"--private-managed-network-isolation", "/bin/sh", "-c", probe}, env, pipes[1], 3);
    auto ended = running.finish();
    EXPECT_EQ(ended.exit_code(), c.exit_code) << (c.keep ? c.keep : "none");
    EXPECT_EQ(ended.out, c.out) << (c.keep ? c.keep : "none");
    if (c.exit_code == 126) {
      EXPECT_EQ(ended.err, "kelto-terminal-helper: managed descriptor isolation is unavailable\n");
    }
  }
  // Without isolation nothing is closed, and the count is not passed on.
  auto env = plain_environment();
  env.emplace_back("KELTO_TERMINAL_HELPER_KEEP_FDS=1");
  EXPECT_EQ(run({"/bin/sh", "-c", probe}, env, pipes[1], 3).out, "oo unset\n");
  ::close(stray);
  ::close(pipes[0]);
  ::close(pipes[1]);
}

// The helper's listener mode: a listening loopback socket arrives over the
// hand-off before the command runs, and the command holds neither.
TEST(TerminalHelper, ListenerStepHandsOutItsListenerBeforeTheCommand) {
  // A free port may be taken by another test between the probe and the
  // step's bind: then the step says so, and another port is tried.
  sockaddr_in address{};
  std::string port;
  int pair[2] = {-1, -1};
  Ended ended;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int probe_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(probe_socket, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = std::to_string(ntohs(address.sin_port));
    ::close(probe_socket);

    if (pair[0] >= 0) ::close(pair[0]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    Running running({"--private-sandbox-listener", "5", port, "--", "/bin/sh", "-c",
                     "test -e /proc/$$/fd/5 && echo held || echo released"},
                    plain_environment(), pair[1], 5);
    ::close(pair[1]);
    ended = running.finish();
    if (ended.err != "kelto-terminal-helper: cannot listen on the managed port\n") break;
  }
  EXPECT_EQ(ended.exit_code(), 0) << ended.err;
  EXPECT_EQ(ended.out, "released\n");

  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  ASSERT_EQ(::recvmsg(pair[0], &header, MSG_DONTWAIT), 1);
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  ASSERT_NE(rights, nullptr);
  ASSERT_EQ(rights->cmsg_type, SCM_RIGHTS);
  int listener = -1;
  std::memcpy(&listener, CMSG_DATA(rights), sizeof listener);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_GE(accepted, 0);
  for (int fd : {accepted, client, listener, pair[0]}) ::close(fd);

  struct Bad {
    std::vector<std::string> args;
  } bad[] = {
      {{"--private-sandbox-listener", "5", port, "--"}},
      {{"--private-sandbox-listener", "2", port, "--", "/bin/true"}},
      {{"--private-sandbox-listener", "5", "0", "--", "/bin/true"}},
      {{"--private-sandbox-listener", "5", "70000", "--", "/bin/true"}},
      {{"--private-sandbox-listener", "5", port, "-", "/bin/true"}},
      {{"--private-sandbox-listener", "5", port, "--", "true"}},
  };
  for (const auto& c : bad) {
    auto refused = run(c.args);
    EXPECT_EQ(refused.exit_code(), 126) << c.args[2] << c.args[3];
    EXPECT_EQ(refused.err, "kelto-terminal-helper: bad listener arguments\n");
  }
}

// "<pid> <group> <foreground group>" of the program, from its own record.
constexpr const char* kGroupProbe = "set -- $(cat /proc/$$/stat); echo \"$1 $5 $8\"";

std::vector<long> numbers(const std::string& text) {
  std::vector<long> values;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t used = 0;
    try {
      values.push_back(std::stol(text.substr(at), &used));
    } catch (...) {
      break;
    }
    at += used;
  }
  return values;
}

TEST(TerminalHelper, LeavesTheGroupAloneOnAPipe) {
  auto ended = run({"/bin/sh", "-c", kGroupProbe});
  auto values = numbers(ended.out);
  ASSERT_EQ(values.size(), 3U) << ended.out;
  EXPECT_NE(values[0], values[1]) << "the program was moved to a group of its own";
}

TEST(TerminalHelper, HandsTheTerminalToItsProgram) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* argv[] = {const_cast<char*>(kHelper), const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>(kGroupProbe), nullptr};
    ::execve(kHelper, argv, env);
    ::_exit(99);
  }
  ::close(slave);
  std::string out;
  char buffer[256];
  for (;;) {
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the last slave holder has gone
    out.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  auto values = numbers(out);
  ASSERT_EQ(values.size(), 3U) << out;
  EXPECT_EQ(values[0], values[1]) << "the program leads its own group";
  EXPECT_EQ(values[1], values[2]) << "and that group has the terminal";
}

TEST(TerminalHelper, CarriesItsPropertyListInASectionOfItsOwn) {
  const std::string dumped = ::testing::TempDir() + "/helper-plist";
  const std::string copy = ::testing::TempDir() + "/helper-copy";
  const std::string command =
      std::string("objcopy --dump-section .kelto_info_plist=") + dumped + " " + kHelper + " " + copy;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream section(dumped, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(section)), std::istreambuf_iterator<char>());
  std::ifstream expected(KELTO_TERMINAL_HELPER_PLIST, std::ios::binary);
  std::string plist((std::istreambuf_iterator<char>(expected)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, plist);
  EXPECT_TRUE(text.ends_with("</plist>"));
  EXPECT_NE(text.find("<string>KELTO Terminal Helper</string>"), std::string::npos);
  ::unlink(dumped.c_str());
  ::unlink(copy.c_str());
}

}  // namespace
