#include "kelto_platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

namespace kelto::platform {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

int wait_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

TEST(Spawn, GivesTheChildExactlyTheEnvironmentAndStreamsAsked) {
  auto options = shell("echo \"$GREETING|${HOME:-unset}\"; echo oops >&2; exit 3");
  options.environment = Environment::from_entries({"GREETING=hello"});
  options.stdout_mode = Stdio::pipe;
  options.stderr_mode = Stdio::pipe;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_all(child->stdout_pipe.get()), "hello|unset\n");
  EXPECT_EQ(read_all(child->stderr_pipe.get()), "oops\n");
  EXPECT_EQ(wait_code(child->pid), 3);
}

TEST(Spawn, LeadsItsOwnGroupUnlessToldOtherwise) {
  auto options = shell("exec sleep 5");
  auto child = spawn(options).value();
  auto stat = read_process_stat(child.pid).value();
  EXPECT_EQ(stat.process_group, child.pid);
  EXPECT_EQ(stat.parent_pid, ::getpid());
  auto members = list_process_group(child.pid).value();
  EXPECT_EQ(members, std::vector<pid_t>{child.pid});
  ::kill(child.pid, SIGKILL);
  wait_code(child.pid);

  options.new_process_group = false;
  child = spawn(options).value();
  EXPECT_EQ(read_process_stat(child.pid).value().process_group, ::getpgrp());
  ::kill(child.pid, SIGKILL);
  wait_code(child.pid);
}

TEST(Spawn, PassesListedDescriptorsAndNoOthers) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);  // deliberately without close-on-exec
  int stray = ::open("/dev/null", O_RDONLY);  // not listed: must not leak
  auto options = shell("echo via-fd-3 >&3; if [ -e /dev/fd/" + std::to_string(stray) +
                       " ]; then echo leaked; else echo closed; fi");
  options.inherited_fds = {{3, pipe_fds[1]}};
  options.stdout_mode = Stdio::pipe;
  auto child = spawn(options).value();
  ::close(pipe_fds[1]);
  EXPECT_EQ(read_all(child.stdout_pipe.get()), "closed\n");
  EXPECT_EQ(read_all(pipe_fds[0]), "via-fd-3\n");
  EXPECT_EQ(wait_code(child.pid), 0);
  ::close(pipe_fds[0]);
  ::close(stray);
}

TEST(Spawn, FailsForAMissingProgram) {
  SpawnOptions options;
  options.program = "/nonexistent/program";
  auto child = spawn(options);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "process_spawn_failed");
}

TEST(ProcessStat, IdentifiesAProcessByPidAndStartTime) {
  auto self = read_process_stat(::getpid()).value();
  EXPECT_EQ(self.parent_pid, ::getppid());
  EXPECT_EQ(self.process_group, ::getpgrp());
  EXPECT_FALSE(self.zombie());
  auto first = start_time_of(self).value();
  auto again = start_time_of(read_process_stat(::getpid()).value()).value();
  EXPECT_EQ(first, again);
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  EXPECT_LE(first.seconds, now + 1);
  EXPECT_GT(first.seconds + 3600, now);  // this test process started recently
  EXPECT_LT(first.microseconds, 1'000'000u);
  EXPECT_EQ(read_process_stat(0).error(), "process_not_found");
}

TEST(ProcessStat, SeesAnUnreapedChildAsAZombie) {
  auto child = spawn(shell("exit 0")).value();
  auto fd = open_pidfd(child.pid).value();
  ASSERT_TRUE(wait_pidfd(fd.get(), std::chrono::seconds(10)).value());
  EXPECT_TRUE(read_process_stat(child.pid).value().zombie());
  wait_code(child.pid);
  EXPECT_EQ(read_process_stat(child.pid).error(), "process_not_found");
}

TEST(Pidfd, TimesOutWhileTheProcessRuns) {
  auto child = spawn(shell("exec sleep 5")).value();
  auto fd = open_pidfd(child.pid).value();
  EXPECT_FALSE(wait_pidfd(fd.get(), std::chrono::milliseconds(20)).value());
  ::kill(child.pid, SIGKILL);
  EXPECT_TRUE(wait_pidfd(fd.get(), std::chrono::seconds(10)).value());
  wait_code(child.pid);
}

TEST(PeerCredentials, NamesTheProcessAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto peer = unix_peer_credentials(pair[0]).value();
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::getuid());
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(unix_peer_credentials(pipe_fds[0]).error(), "process_peer_unavailable");
  for (int fd : {pair[0], pair[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace kelto::platform
