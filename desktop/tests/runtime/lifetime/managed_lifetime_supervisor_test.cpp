// The supervisor mode end to end: a real re-executed binary, real targets,
// real process groups.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelto_test_support/temp_dir.hpp"
#include "managed_lifetime_test_support.hpp"
#include "runtime/lifetime/managed_lifetime_supervisor.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"

namespace kelto::managed_lifetime_unix {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Prepares, spawns and attests a supervisor of the test host for a target,
// as the managed service supervisor does.
struct Supervised {
  platform::SpawnedChild supervisor;
  WorkerIdentity identity;
};

Result<Supervised> launch(const std::string& target, const std::vector<std::string>& args,
                          platform::Stdio stdout_mode = platform::Stdio::inherit) {
  auto prepared = KELTO_TRY(prepare_command(target, args, kHost));
  prepared.command.options().environment = Environment::from_process();
  prepared.command.options().stdout_mode = stdout_mode;
  auto child = KELTO_TRY(std::move(prepared.command).spawn());
  auto identity = std::move(prepared.handshake).attest(child.pid);
  if (!identity) {
    ::kill(-child.pid, SIGKILL);
    wait_for_exit(child.pid);
    return std::unexpected(identity.error());
  }
  return Supervised{std::move(child), *identity};
}

std::string expected_line() { return std::string(kUnavailableLine); }

TEST(ManagedLifetimeSupervisor, AttestsAndVerifiesARealSupervisor) {
  auto run = launch("/bin/sleep", {"30"});
  ASSERT_TRUE(run) << run.error();
  const auto& id = run->identity;
  pid_t supervisor = run->supervisor.pid;
  EXPECT_EQ(id.supervisor_pid, static_cast<std::uint32_t>(supervisor));
  EXPECT_EQ(id.worker.parent_pid, id.supervisor_pid);
  EXPECT_EQ(id.worker.process_group, id.supervisor_pid);
  EXPECT_TRUE(id.worker.live);
  EXPECT_TRUE(id.verify(supervisor));
  EXPECT_TRUE(id.verify(supervisor));  // verifying disturbs nothing
  EXPECT_EQ(id.verify(supervisor + 1).error(), code::kWorkerIdentityChanged);

  WorkerIdentity other_birth = id;
  other_birth.worker.birth.microseconds += 1;
  EXPECT_EQ(other_birth.verify(supervisor).error(), code::kWorkerIdentityChanged);
  WorkerIdentity other_supervisor_birth = id;
  other_supervisor_birth.supervisor_birth.seconds -= 1;
  EXPECT_EQ(other_supervisor_birth.verify(supervisor).error(), code::kWorkerIdentityChanged);

  // Stopping a service means signalling the supervisor's group.
  ::kill(-supervisor, SIGTERM);
  EXPECT_EQ(wait_for_exit(supervisor), 128 + SIGTERM);
  EXPECT_TRUE(group_empty_within(supervisor, kPatience));
}

TEST(ManagedLifetimeSupervisor, VerifySeesAnExitedWorkerBeforeItIsReaped) {
  auto run = launch("/bin/sleep", {"30"});
  ASSERT_TRUE(run) << run.error();
  pid_t supervisor = run->supervisor.pid;
  auto worker = static_cast<pid_t>(run->identity.worker.pid);
  // A stopped supervisor cannot reap: the worker stays a zombie.
  ::kill(supervisor, SIGSTOP);
  ::kill(worker, SIGKILL);
  ASSERT_TRUE(ended_within(worker, kPatience));
  EXPECT_EQ(run->identity.verify(supervisor).error(), code::kWorkerIdentityChanged);
  ::kill(supervisor, SIGCONT);
  EXPECT_EQ(wait_for_exit(supervisor), 128 + SIGKILL);  // the target's code
}

TEST(ManagedLifetimeSupervisor, VerifySeesAnExitedSupervisorBeforeItIsReaped) {
  adopt_orphans();
  auto run = launch("/bin/sleep", {"30"});
  ASSERT_TRUE(run) << run.error();
  pid_t supervisor = run->supervisor.pid;
  ::kill(supervisor, SIGKILL);  // the worker lives on, orphaned
  ASSERT_TRUE(ended_within(supervisor, kPatience));
  EXPECT_EQ(run->identity.verify(supervisor).error(), code::kWorkerIdentityChanged);
  ::kill(-supervisor, SIGKILL);
  EXPECT_EQ(wait_for_exit(supervisor), 128 + SIGKILL);
  wait_for_exit(static_cast<pid_t>(run->identity.worker.pid));
}

TEST(ManagedLifetimeSupervisor, ExitsWithTheTargetsCode) {
  struct Case {
    std::string script;
    int code;
  };
  const Case cases[] = {{"sleep 0.2; exit 3", 3}, {"sleep 0.2; exit 0", 0},
                        {"sleep 0.2; kill -KILL $$", 128 + SIGKILL}};
  for (const auto& c : cases) {
    auto run = launch("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(wait_for_exit(run->supervisor.pid), c.code) << c.script;
  }
}

TEST(ManagedLifetimeSupervisor, AStopSignalEndsTheTargetWith143) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    auto run = launch("/bin/sleep", {"30"});
    ASSERT_TRUE(run) << run.error();
    // To the supervisor alone: it passes the stop on to its group as SIGTERM.
    ::kill(run->supervisor.pid, signal_number);
    EXPECT_EQ(wait_for_exit(run->supervisor.pid), 128 + SIGTERM) << signal_number;
    EXPECT_TRUE(group_empty_within(run->supervisor.pid, kPatience));
  }
}

TEST(ManagedLifetimeSupervisor, KillsTheWholeGroupWhenADescendantIgnoresSigterm) {
  adopt_orphans();
  auto run = launch("/bin/sh",
                    {"-c", "(trap '' TERM; echo ready; exec sleep 30) & wait"},
                    platform::Stdio::pipe);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(read_line(run->supervisor.stdout_pipe.get()), "ready");
  auto started = std::chrono::steady_clock::now();
  ::kill(run->supervisor.pid, SIGTERM);
  EXPECT_EQ(wait_for_exit(run->supervisor.pid), 128 + SIGKILL);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 20s);
  EXPECT_TRUE(group_empty_within(run->supervisor.pid, kPatience));
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

TEST(ManagedLifetimeSupervisor, TearsTheGroupDownWhenTheOwnerDies) {
  adopt_orphans();
  platform::SpawnOptions options;
  options.program = kHost;
  options.args = {"--test-owner", "/bin/sleep", "30"};
  options.environment = Environment::from_process();
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  auto owner = platform::spawn(options).value();
  auto line = read_line(owner.stdout_pipe.get());
  pid_t supervisor = 0;
  pid_t worker = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &supervisor, &worker), 2) << line;
  ASSERT_TRUE(platform::read_process_stat(worker).value().process_group == supervisor);

  ::kill(owner.pid, SIGKILL);
  EXPECT_EQ(wait_for_exit(owner.pid), 128 + SIGKILL);
  // The supervisor is now this process's (adopted) child.
  EXPECT_EQ(wait_for_exit(supervisor), 128 + SIGTERM);
  EXPECT_TRUE(group_empty_within(supervisor, kPatience));
}

TEST(ManagedLifetimeSupervisor, GivesUpWhenTheOwnerDiesBeforeHello) {
  adopt_orphans();
  kelto::testing::TempDir dir;
  auto marker = dir / "started";
  platform::SpawnOptions options;
  options.program = kHost;
  options.args = {"--test-silent-owner", "/bin/sh", "-c", "touch " + marker.string()};
  options.environment = Environment::from_process();
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  auto owner = platform::spawn(options).value();
  pid_t supervisor = std::stoi(read_line(owner.stdout_pipe.get()));
  ::kill(owner.pid, SIGKILL);
  EXPECT_EQ(wait_for_exit(owner.pid), 128 + SIGKILL);
  EXPECT_EQ(wait_for_exit(supervisor), kSupervisorFailureExit);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Failures before the target starts: exit 125, one fixed line, no target.
TEST(ManagedLifetimeSupervisor, RefusesBadStartsWithoutStartingTheTarget) {
  kelto::testing::TempDir dir;
  auto marker = dir / "started";
  std::vector<std::string> touch = {"-c", "touch " + marker.string()};
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);
  struct Case {
    std::string name;
    std::vector<std::string> after_switch;
    bool new_group = true;
    std::optional<int> descriptor_source;
  };
  auto standard = standard_arguments("/bin/sh", touch);
  auto with = [&](std::size_t index, const std::string& value) {
    auto args = standard;
    args[index] = value;
    return args;
  };
  std::vector<Case> cases = {
      {"owner 1", with(0, "1"), true, std::nullopt},
      {"owner not the parent", with(0, std::to_string(::getpid() + 100000)), true, std::nullopt},
      {"descriptor 2", with(1, "2"), true, std::nullopt},
      {"descriptor not open", with(1, "9"), true, std::nullopt},
      {"no separator", with(2, "-"), true, std::nullopt},
      {"relative target", with(3, "sh"), true, std::nullopt},
      {"too few", {std::to_string(::getpid()), "3", "--"}, true, std::nullopt},
      {"not a group leader", standard, false, std::nullopt},
      {"descriptor is a pipe", standard, true, pipe_read.get()},
  };
  for (const auto& c : cases) {
    auto s = start_manual_supervisor(c.after_switch, c.new_group, c.descriptor_source);
    ASSERT_GT(s.pid, 0) << c.name;
    EXPECT_EQ(wait_for_exit(s.pid), kSupervisorFailureExit) << c.name;
    EXPECT_EQ(read_all(s.stderr_pipe.get()), expected_line()) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ManagedLifetimeSupervisor, RefusesABadHello) {
  kelto::testing::TempDir dir;
  auto marker = dir / "started";
  std::vector<std::string> touch = {"-c", "touch " + marker.string()};
  const std::string good_nonce(64, 'c');
  const std::vector<std::string> hellos = {
      R"({"protocol":"kelto.managed-lifetime.v1","nonce":")" + std::string(63, 'c') + "\"}",
      R"({"protocol":"kelto.managed-lifetime.v1","nonce":")" + std::string(63, 'c') + "C\"}",
      R"({"protocol":"kelto.managed-lifetime.v1","nonce":")" + good_nonce + R"(","x":1})",
      R"({"protocol":"kelto.managed-lifetime.v2","nonce":")" + good_nonce + "\"}",
  };
  for (const auto& hello : hellos) {
    auto s = start_manual_supervisor(standard_arguments("/bin/sh", touch));
    ASSERT_GT(s.pid, 0);
    ASSERT_TRUE(write_frame(s.desktop_end.get(), hello));
    EXPECT_EQ(wait_for_exit(s.pid), kSupervisorFailureExit) << hello;
    EXPECT_EQ(read_all(s.stderr_pipe.get()), expected_line());
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ManagedLifetimeSupervisor, GivesUpWhenNoHelloArrives) {
  auto s = start_manual_supervisor(standard_arguments("/bin/true"));
  ASSERT_GT(s.pid, 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_exit(s.pid), kSupervisorFailureExit);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 4500ms);
  EXPECT_EQ(read_all(s.stderr_pipe.get()), expected_line());
}

TEST(ManagedLifetimeSupervisor, TearsDownWhenTheDesktopNeverAcknowledges) {
  auto s = start_manual_supervisor(standard_arguments("/bin/sleep", {"30"}));
  ASSERT_GT(s.pid, 0);
  ASSERT_TRUE(write_record(s.desktop_end.get(), Hello{std::string(kProtocol), std::string(64, 'e')}));
  auto ready = read_record<Ready>(s.desktop_end.get(), std::chrono::steady_clock::now() + kPatience,
                                  nullptr);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->supervisor_pid, static_cast<std::uint32_t>(s.pid));
  EXPECT_EQ(ready->nonce, std::string(64, 'e'));
  EXPECT_EQ(ready->worker.parent_pid, static_cast<std::uint32_t>(s.pid));
  // The desktop closes the socket instead of acknowledging: the running
  // target is stopped, not left behind.
  s.desktop_end.reset();
  EXPECT_EQ(wait_for_exit(s.pid), 128 + SIGTERM);
  EXPECT_TRUE(group_empty_within(s.pid, kPatience));
}

TEST(ManagedLifetimeSupervisor, TearsDownOnAMismatchedAck) {
  auto s = start_manual_supervisor(standard_arguments("/bin/sleep", {"30"}));
  ASSERT_GT(s.pid, 0);
  const std::string nonce(64, 'f');
  ASSERT_TRUE(write_record(s.desktop_end.get(), Hello{std::string(kProtocol), nonce}));
  auto ready = read_record<Ready>(s.desktop_end.get(), std::chrono::steady_clock::now() + kPatience,
                                  nullptr).value();
  Ack ack{std::string(kProtocol), nonce, ready.worker};
  ack.worker.birth.microseconds ^= 1;
  ASSERT_TRUE(write_record(s.desktop_end.get(), ack));
  EXPECT_EQ(wait_for_exit(s.pid), 128 + SIGTERM);
}

// The desktop's half against a peer of our own that answers wrongly.
TEST(ManagedLifetimeAttest, RefusesAReadyThatDoesNotMatch) {
  struct Case {
    std::string name;
    void (*mutate)(Ready&, pid_t);
  };
  const Case cases[] = {
      {"pid", [](Ready& r, pid_t pid) { r.supervisor_pid = static_cast<std::uint32_t>(pid) + 1; }},
      {"nonce", [](Ready& r, pid_t) { r.nonce[0] = r.nonce[0] == 'a' ? 'b' : 'a'; }},
      {"protocol", [](Ready& r, pid_t) { r.protocol = "kelto.managed-lifetime.v0"; }},
  };
  for (const auto& c : cases) {
    auto prepared = prepare_command("/bin/true", {}, kHost).value();
    UniqueFd peer(::dup(prepared.command.supervisor_descriptor()));
    // Any child will do as the "spawned supervisor": the peer answers for it.
    platform::SpawnOptions sleeper;
    sleeper.program = "/bin/sleep";
    sleeper.args = {"30"};
    auto stand_in = platform::spawn(sleeper).value();
    std::jthread answer([&] {
      auto hello = read_record<Hello>(peer.get(), std::chrono::steady_clock::now() + kPatience, nullptr);
      if (!hello) return;
      Ready ready{hello->protocol, hello->nonce, static_cast<std::uint32_t>(stand_in.pid),
                  process_identity(stand_in.pid).value()};
      c.mutate(ready, stand_in.pid);
      (void)write_record(peer.get(), ready);
    });
    auto attested = std::move(prepared.handshake).attest(stand_in.pid);
    answer.join();
    ASSERT_FALSE(attested) << c.name;
    EXPECT_EQ(attested.error(), code::kHandshakeInvalid) << c.name;
    ::kill(stand_in.pid, SIGKILL);
    wait_for_exit(stand_in.pid);
  }
}

TEST(ManagedLifetimeAttest, ReportsASupervisorThatRefusedToStart) {
  // A supervisor that fails its start-up checks closes its end at exit.
  auto prepared = prepare_command("/bin/true", {}, kHost).value();
  prepared.command.options().args[1] = "1";  // owner pid 1
  prepared.command.options().stderr_mode = platform::Stdio::null;
  auto child = std::move(prepared.command).spawn().value();
  auto attested = std::move(prepared.handshake).attest(child.pid);
  ASSERT_FALSE(attested);
  EXPECT_TRUE(attested.error() == code::kHandshakeClosed || attested.error() == "os_error_epipe" ||
              attested.error() == "os_error_econnreset")
      << attested.error();
  EXPECT_EQ(wait_for_exit(child.pid), kSupervisorFailureExit);
}

}  // namespace
}  // namespace kelto::managed_lifetime_unix
