#include "kelto_netns/run.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "kelto_platform/process.hpp"

namespace kelto::testing::netns {

std::optional<int> wait_status(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<int> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return std::nullopt;
  platform::SpawnOptions options;
  options.program = argv.front();
  options.args.assign(argv.begin() + 1, argv.end());
  options.environment.set("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
  options.stdout_mode = platform::Stdio::null;
  options.stderr_mode = platform::Stdio::inherit;
  auto child = platform::spawn(options);
  if (!child) return std::nullopt;
  return wait_status(child->pid, timeout);
}

}  // namespace kelto::testing::netns
