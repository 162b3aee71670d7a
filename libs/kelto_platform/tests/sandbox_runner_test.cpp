// Real commands under the real sandbox: what the plan lets through works and
// what it fences off fails, by mounts, seccomp and namespaces (these tests
// also run as root, where permission bits would prove nothing).
#include "kelto_platform/sandbox_handoff.hpp"
#include "kelto_platform/sandbox_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelto_platform/process.hpp"
#include "kelto_test_support/loopback_client.hpp"
#include "kelto_test_support/temp_dir.hpp"

namespace kelto::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kHost = KELTO_SANDBOX_HOST;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof(buffer))) > 0)
    text.append(buffer, static_cast<size_t>(got));
  return text;
}

Outcome finish(SpawnedChild child) {
  Outcome outcome;
  outcome.out = read_all(child.stdout_pipe.get());
  outcome.err = read_all(child.stderr_pipe.get());
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

Result<SpawnedChild> start(SandboxLaunch& launch, const std::vector<std::string>& command) {
  SpawnOptions options;
  options.program = launch.prefix.front();
  options.args.assign(launch.prefix.begin() + 1, launch.prefix.end());
  options.args.insert(options.args.end(), command.begin(), command.end());
  options.environment = launch.environment;
  options.inherited_fds = launch.inherited_fds();
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = spawn(options);
  // The sandbox holds its own copies now; keeping ours would hide its end.
  launch.child_fds.clear();
  return child;
}

SandboxRunner runner() {
  return SandboxRunner(SandboxRunnerSettings{.listener_step_program = kHost});
}

Outcome run(const SandboxPlan& plan, const std::vector<std::string>& command) {
  auto launch = runner().prepare(plan);
  if (!launch) return {.status = -1, .out = "", .err = std::string(launch.error().code())};
  auto child = start(*launch, command);
  if (!child) return {.status = -1, .out = "", .err = std::string(child.error().code())};
  return finish(std::move(*child));
}

Environment plain_environment() {
  return Environment::from_entries({"PATH=/usr/bin:/bin", "LC_ALL=C"});
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// One command of a table: whether it works, and then what it prints.
struct CommandCase {
  const char* what;
  std::vector<std::string> command;
  bool works;
  const char* out = "";
};

void expect(const CommandCase& c, const Outcome& outcome) {
  EXPECT_EQ(outcome.status == 0, c.works) << outcome.err;
  if (c.works) {
    EXPECT_EQ(outcome.out, c.out);
  }
}

class SandboxRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto available = runner().availability(); !available) {
      GTEST_SKIP() << "no sandbox here: " << available.error().code();
    }
  }
};

// One read-only host root with every kind of entry, and the commands that
// probe each boundary.
TEST_F(SandboxRunnerTest, EachBoundaryHoldsForRealCommands) {
  testing::TempDir dir;
  const fs::path work = dir / "work";
  const fs::path outside = dir / "outside";
  const fs::path hidden = dir / "hidden";
  const fs::path exception = hidden / "session";
  const fs::path pinned = work / "pinned";
  const fs::path protected_folder = work / "protected";
  fs::create_directories(exception);
  fs::create_directories(pinned);
  fs::create_directories(protected_folder);
  fs::create_directories(outside);
  write_file(hidden / "secret", "hidden-secret");
  write_file(work / "masked", "masked-secret");
  write_file(work / "plain", "plain");

  SandboxPlan plan;
  plan.writable = {work, exception};
  plan.read_only = {protected_folder};
  plan.hidden = {hidden, work / "masked", dir / "missing"};
  plan.pinned = {pinned};
  plan.environment = plain_environment();
  plan.working_directory = work;

  const std::string self = std::to_string(::getpid());
  const std::vector<CommandCase> cases = {
      {"write in a writable bind", {"sh", "-c", "echo x > new && cat new"}, true, "x\n"},
      {"write outside the writable binds",
       {"sh", "-c", "echo x > " + (outside / "new").string()},
       false},
      {"write over the temporary folder",
       {"sh", "-c", "echo x > " + (dir / "new").string()},
       false},
      {"read under a hidden folder", {"cat", (hidden / "secret").string()}, false},
      {"list a hidden folder", {"ls", "-A", hidden.string()}, true, "session\n"},
      {"write an exception bound back",
       {"sh", "-c", "echo y > " + (exception / "f").string()},
       true},
      {"write into a hidden folder", {"sh", "-c", "echo y > " + (hidden / "f").string()}, false},
      {"read a hidden file", {"cat", (work / "masked").string()}, true, ""},
      {"write a hidden file", {"sh", "-c", "echo y > " + (work / "masked").string()}, false},
      {"write a read-only bind",
       {"sh", "-c", "echo y > " + (protected_folder / "f").string()},
       false},
      {"rename a pinned folder", {"mv", pinned.string(), (work / "moved").string()}, false},
      {"remove a pinned folder", {"rmdir", pinned.string()}, false},
      {"write in a pinned folder", {"sh", "-c", "echo z > " + (pinned / "f").string()}, true},
      {"hard link", {"ln", (work / "plain").string(), (work / "second").string()}, false},
      {"symbolic link", {"ln", "-s", (work / "plain").string(), (work / "third")}, true},
      {"create a Unix socket", {kHost.string(), "unix-socket"}, false},
      {"create a Unix socket, upper bits set", {kHost.string(), "unix-socket-wide"}, false},
      {"socket pair", {kHost.string(), "socketpair"}, true},
      {"internet socket", {kHost.string(), "inet-socket"}, true},
      {"type into the terminal", {kHost.string(), "tiocsti"}, false},
      {"io_uring", {kHost.string(), "io-uring"}, false},
      {"no capability",
       {"sh", "-c", "grep CapEff /proc/self/status"},
       true,
       "CapEff:\t0000000000000000\n"},
      {"the host's processes", {"test", "-e", "/proc/" + self}, false},
      {"no descriptor left over", {kHost.string(), "open-fds"}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(plan, c.command);
    ASSERT_NE(outcome.status, -1) << outcome.err;
    expect(c, outcome);
  }
  EXPECT_TRUE(fs::exists(exception / "f"));
  EXPECT_TRUE(fs::is_directory(pinned));
  EXPECT_EQ(fs::hard_link_count(work / "plain"), 1U);
  EXPECT_FALSE(fs::exists(hidden / "f"));
  std::ifstream masked(work / "masked");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(masked), {}), "masked-secret");
}

// The root writable as the user, as the boundaries that reach outside the
// workspace have it: the hidden entries still hold on top of it.
TEST_F(SandboxRunnerTest, WritableRootKeepsHiddenEntries) {
  testing::TempDir dir;
  const fs::path hidden = dir / "hidden";
  fs::create_directories(hidden);
  write_file(hidden / "secret", "hidden-secret");
  SandboxPlan plan;
  plan.writable = {"/"};
  plan.hidden = {hidden};
  plan.environment = plain_environment();
  EXPECT_EQ(run(plan, {"sh", "-c", "echo x > " + (dir / "new").string()}).status, 0);
  EXPECT_NE(run(plan, {"cat", (hidden / "secret").string()}).status, 0);
  EXPECT_NE(run(plan, {"sh", "-c", "echo x > " + (hidden / "new").string()}).status, 0);
  EXPECT_TRUE(fs::exists(dir / "new"));
  // The sandbox's own devices and process list stay on top of the writable
  // root: the null device takes writes, and no host process is visible.
  EXPECT_EQ(run(plan, {"sh", "-c", "echo x > /dev/null"}).status, 0);
  const auto host = std::to_string(::getpid());
  EXPECT_NE(run(plan, {"test", "-e", "/proc/" + host + "/stat"}).status, 0);
}

TEST_F(SandboxRunnerTest, SwitchedOffRulesLetTheCallsThrough) {
  testing::TempDir dir;
  write_file(dir / "plain", "plain");
  SandboxPlan plan;
  plan.writable = {dir.path()};
  plan.seccomp = {.refuse_hard_links = false, .refuse_unix_sockets = false};
  plan.environment = plain_environment();
  EXPECT_EQ(run(plan, {"ln", (dir / "plain").string(), (dir / "second").string()}).status, 0);
  EXPECT_EQ(run(plan, {kHost.string(), "unix-socket"}).status, 0);
}

TEST_F(SandboxRunnerTest, EmptyRootShowsOnlyTheListedPaths) {
  testing::TempDir dir;
  const fs::path work = dir / "work";
  fs::create_directories(work);
  SandboxPlan plan;
  plan.root = SandboxRoot::empty;
  plan.system_paths = {"/usr", "/bin", "/lib", "/lib64"};
  plan.writable = {work};
  plan.environment = plain_environment();
  plan.working_directory = work;

  const Outcome listing = run(plan, {"/bin/ls", "-A", "/"});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::vector<std::string> names;
  std::istringstream lines(listing.out);
  for (std::string name; std::getline(lines, name);) names.push_back(name);
  std::vector<std::string> expected = {"bin", "dev", "lib", "proc", "tmp", "usr"};
  if (fs::exists("/lib64")) expected.insert(expected.begin() + 3, "lib64");
  EXPECT_EQ(names, expected);  // tmp holds only the way down to the work folder

  EXPECT_NE(run(plan, {"/bin/sh", "-c", "echo x > /new"}).status, 0);
  EXPECT_NE(run(plan, {"/bin/cat", "/etc/passwd"}).status, 0);
  EXPECT_EQ(run(plan, {"/bin/sh", "-c", "echo x > made && cat made"}).out, "x\n");
  EXPECT_NE(run(plan, {"/bin/sh", "-c", "echo x > /usr/new"}).status, 0);
}

// The sandbox keeps the session it was started in, so a shell on a
// pseudo-terminal still has it as its controlling terminal.
TEST_F(SandboxRunnerTest, PseudoTerminalStaysTheControllingTerminal) {
  SandboxPlan plan;
  plan.environment = plain_environment();
  auto launch = runner().prepare(plan);
  ASSERT_TRUE(launch);
  std::vector<std::string> words = launch->prefix;
  for (const char* word : {"/bin/sh", "-c", "exec 3</dev/tty && echo controlling"}) words.emplace_back(word);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  Environment::Block environment(launch->environment);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  UniqueFd master_fd(master);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int pty = ::open(terminal.c_str(), O_RDWR);
    if (::setsid() < 0 || pty < 0 || ::ioctl(pty, TIOCSCTTY, 0) != 0) ::_exit(90);
    std::vector<std::pair<int, int>> moved;
    for (const auto& [number, fd] : launch->child_fds) moved.emplace_back(number, ::fcntl(fd.get(), F_DUPFD, 100));
    for (const auto& [number, fd] : moved) ::dup2(fd, number);
    for (int n = 0; n < 3; ++n) ::dup2(pty, n);
    ::execve(argv[0], argv.data(), environment.envp());
    ::_exit(91);
  }
  ASSERT_GT(child, 0);
  std::string seen;
  char buffer[256];
  for (ssize_t got = 0; seen.find("controlling") == std::string::npos &&
                        (got = ::read(master, buffer, sizeof(buffer))) > 0;) {
    seen.append(buffer, static_cast<size_t>(got));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(seen.find("controlling"), std::string::npos) << seen;
}

// A server on the host's loopback that answers every connection with a word.
class Answering {
 public:
  explicit Answering(int listener, std::string word) : listener_(listener) {
    thread_ = std::thread([this, word = std::move(word)] {
      while (!stop_) {
        const int client = ::accept(listener_.get(), nullptr, nullptr);
        if (client < 0) break;
        (void)!::write(client, word.data(), word.size());
        ::close(client);
      }
    });
  }
  ~Answering() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

 private:
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(SandboxRunnerTest, NetworkModes) {
  const auto host_server = testing::listen_on_loopback();
  ASSERT_GE(host_server.fd, 0);
  Answering host(host_server.fd, "host");
  const std::string host_port = std::to_string(host_server.port);

  SandboxPlan plan;
  plan.environment = plain_environment();
  const Outcome shared = run(plan, {kHost.string(), "connect", "127.0.0.1", host_port});
  EXPECT_EQ(shared.status, 0) << shared.err;
  EXPECT_EQ(shared.out, "host");

  plan.network = SandboxNetwork::none;
  EXPECT_EQ(run(plan, {kHost.string(), "connect", "127.0.0.1", host_port}).status, 1);
  EXPECT_EQ(run(plan, {kHost.string(), "resolve", "example.com"}).status, 1);
}

TEST_F(SandboxRunnerTest, ManagedNetworkReachesOnlyTheProxyListener) {
  const auto host_server = testing::listen_on_loopback();
  ASSERT_GE(host_server.fd, 0);
  Answering host(host_server.fd, "host");
  // The proxy's own reservation on the host decides the port; the sandbox
  // gets its listener at the same number.
  const auto reserved = testing::listen_on_loopback();
  ASSERT_GE(reserved.fd, 0);
  UniqueFd reservation(reserved.fd);
  const std::string port = std::to_string(reserved.port);

  SandboxPlan plan;
  plan.network = SandboxNetwork::managed;
  plan.managed_port = reserved.port;
  plan.environment = plain_environment();

  const std::vector<CommandCase> cases = {
      {"the proxy listener", {kHost.string(), "connect", "127.0.0.1", port}, true, "proxy"},
      {"another loopback address", {kHost.string(), "connect", "127.0.0.2", port}, false},
      {"the host's loopback server",
       {kHost.string(), "connect", "127.0.0.1", std::to_string(host_server.port)},
       false},
      {"an outside address", {kHost.string(), "connect", "192.0.2.1", "80"}, false},
      {"a name lookup", {kHost.string(), "resolve", "example.com"}, false},
      {"taking the proxy's port", {kHost.string(), "bind", port}, false},
      {"no descriptor left over", {kHost.string(), "open-fds"}, true, ""},
  };
  // A root built from nothing holds the listener step too.
  SandboxPlan empty_root = plan;
  empty_root.root = SandboxRoot::empty;
  empty_root.system_paths = {"/usr", "/lib", "/lib64"};
  for (const auto& c : cases) {
    for (const SandboxPlan* which : {&plan, &empty_root}) {
      SCOPED_TRACE(std::string(c.what) + (which == &plan ? "" : ", empty root"));
      auto launch = runner().prepare(*which);
      ASSERT_TRUE(launch) << launch.error().code();
      UniqueFd receiver = std::move(launch->listener_receiver);
      auto child = start(*launch, c.command);
      ASSERT_TRUE(child);
      auto listener = receive_sandbox_listener(receiver.get(), 10s);
      ASSERT_TRUE(listener) << listener.error().code();
      Answering proxy(listener->release(), "proxy");
      const Outcome outcome = finish(std::move(*child));
      expect(c, outcome);
    }
  }
}

TEST_F(SandboxRunnerTest, ManagedNetworkNeedsTheListenerStep) {
  SandboxPlan plan;
  plan.network = SandboxNetwork::managed;
  plan.managed_port = 4000;
  EXPECT_EQ(SandboxRunner().prepare(plan).error(), kSandboxManagedNetworkUnavailable);
}

// What the proxy side accepts from the hand-off: only a listening TCP socket.
TEST(SandboxListenerHandoff, RefusesAnythingButAListener) {
  struct Case {
    const char* what;
    int (*send)(int);  // sends on the sandbox's end; answers the descriptor sent or -1
  };
  const std::vector<std::pair<const char*, std::function<void(int)>>> cases = {
      {"closed without a word", [](int) {}},
      {"a byte without a descriptor", [](int end) { (void)!::write(end, "L", 1); }},
      {"a socket that does not listen",
       [&](int end) {
         UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
         (void)send_descriptor(end, socket.get());
       }},
      {"a file",
       [&](int end) {
         UniqueFd file(::open("/dev/null", O_RDONLY));
         (void)send_descriptor(end, file.get());
       }},
  };
  for (const auto& [what, act] : cases) {
    SCOPED_TRACE(what);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
    UniqueFd receiver(pair[0]);
    {
      UniqueFd sandbox_end(pair[1]);
      act(sandbox_end.get());
    }
    EXPECT_EQ(receive_sandbox_listener(receiver.get(), 2s).error(),
              kSandboxManagedNetworkUnavailable);
  }
}

TEST(SandboxPlanValidation, RefusesPathsAndPortsThatMeanSomethingElse) {
  struct Case {
    const char* what;
    void (*change)(SandboxPlan&);
    bool valid;
  };
  const std::vector<Case> cases = {
      {"an empty plan", [](SandboxPlan&) {}, true},
      {"the root writable", [](SandboxPlan& p) { p.writable = {"/"}; }, true},
      {"a relative path", [](SandboxPlan& p) { p.writable = {"work"}; }, false},
      {"a trailing slash", [](SandboxPlan& p) { p.hidden = {"/home/me/"}; }, false},
      {"a dot-dot part", [](SandboxPlan& p) { p.read_only = {"/home/me/../you"}; }, false},
      {"a dot part", [](SandboxPlan& p) { p.pinned = {"/home/./me"}; }, false},
      {"a relative working folder", [](SandboxPlan& p) { p.working_directory = "here"; }, false},
      {"managed without a port", [](SandboxPlan& p) { p.network = SandboxNetwork::managed; },
       false},
      {"a port without managed", [](SandboxPlan& p) { p.managed_port = 80; }, false},
      {"managed with a port",
       [](SandboxPlan& p) {
         p.network = SandboxNetwork::managed;
         p.managed_port = 80;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SandboxPlan plan;
    c.change(plan);
    EXPECT_EQ(validate_plan(plan).has_value(), c.valid);
  }
}

// Availability in a child process whose kernel view the test changed, as
// the answer for the desktop would be on such a machine.
int availability_in_child(const std::function<bool()>& change,
                          const SandboxRunnerSettings& settings) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!change()) ::_exit(90);
    auto available = SandboxRunner(settings).availability();
    if (available) ::_exit(0);
    if (available.error() == kSandboxUnavailable) ::_exit(1);
    if (available.error() == kSandboxUsernsDenied) ::_exit(2);
    if (available.error() == kSandboxUsernsDisabled) ::_exit(3);
    ::_exit(91);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 92;
}

TEST(SandboxRunnerAvailability, NamesWhatIsMissing) {
  testing::TempDir dir;
  write_file(dir / "not-executable", "#!/bin/sh\n");
  const auto nothing = [] { return true; };
  // User namespaces switched off: the limit of nested namespaces is 0 in a
  // namespace of our own, which then stands for the machine.
  const auto switched_off = [] {
    if (::unshare(CLONE_NEWUSER) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << ::getuid() << " 1";
    std::ofstream limit("/proc/sys/user/max_user_namespaces");
    limit << "0";
    limit.close();
    return static_cast<bool>(limit);
  };
  // Refused by a filter, as a container's seccomp profile does.
  const auto refused = [] {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    const bool added = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0) == 0 &&
                       seccomp_load(ctx) == 0;
    seccomp_release(ctx);
    return added;
  };
  struct Case {
    const char* what;
    fs::path bwrap;
    std::function<bool()> change;
    int expected;  // 0 available, 1 unavailable, 2 denied, 3 disabled
  };
  const std::vector<Case> cases = {
      {"bubblewrap missing", dir / "bwrap", nothing, 1},
      {"bubblewrap not executable", dir / "not-executable", nothing, 1},
      {"bubblewrap a folder", dir.path(), nothing, 1},
      {"all there", "/usr/bin/bwrap", nothing, 0},
      {"user namespaces switched off", "/usr/bin/bwrap", switched_off, 3},
      {"user namespaces refused", "/usr/bin/bwrap", refused, 2},
  };
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "no bubblewrap";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(availability_in_child(
                  c.change,
                  SandboxRunnerSettings{.bwrap = c.bwrap, .listener_step_program = std::nullopt}),
              c.expected);
  }
}

}  // namespace
}  // namespace kelto::platform
