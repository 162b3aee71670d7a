#include "main/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "kelto_core/unique_fd.hpp"

namespace kelto::child_process {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int t_spawn_error = 0;

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool ok = false;
  SpawnAttributes() {
    ok = posix_spawnattr_init(&attr) == 0;
    if (ok && posix_spawn_file_actions_init(&actions) != 0) {
      posix_spawnattr_destroy(&attr);
      ok = false;
    }
  }
  ~SpawnAttributes() {
    if (ok) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
  }
};

Result<pid_t> start(const Options& options, int stdout_fd, int close_in_child) {
  SpawnAttributes s;
  if (!s.ok) return fail("child_spawn_failed");
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, signo);
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (posix_spawnattr_setflags(&s.attr, flags) != 0 || posix_spawnattr_setpgroup(&s.attr, 0) != 0 ||
      posix_spawnattr_setsigmask(&s.attr, &empty) != 0 ||
      posix_spawnattr_setsigdefault(&s.attr, &defaults) != 0) {
    return fail("child_spawn_failed");
  }
  if (posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    return fail("child_spawn_failed");
  }
  if (stdout_fd >= 0) {
    if (posix_spawn_file_actions_adddup2(&s.actions, stdout_fd, STDOUT_FILENO) != 0) {
      return fail("child_spawn_failed");
    }
  } else if (posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0) {
    return fail("child_spawn_failed");
  }
  if (close_in_child >= 0) (void)posix_spawn_file_actions_addclose(&s.actions, close_in_child);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(options.program.string());
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  Environment::Block block(options.env);
  pid_t pid = -1;
  int error = posix_spawn(&pid, options.program.c_str(), &s.actions, &s.attr, argv.data(), block.envp());
  if (error != 0) {
    t_spawn_error = error;
    return fail("child_spawn_failed");
  }
  return pid;
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// Waits for the child with polls; answers its wait status, or nothing when
// the deadline passed (or polling failed) and the group was killed.
std::optional<int> wait_with_deadline(pid_t pid, Clock::time_point deadline,
                                      std::chrono::milliseconds interval) {
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(interval);
  }
  kill_group(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

// How the child ended, from its wait status; none: it ran past the deadline.
void record_status(Outcome& outcome, const std::optional<int>& status) {
  if (!status) {
    outcome.timed_out = true;
  } else if (WIFEXITED(*status)) {
    outcome.exit_code = WEXITSTATUS(*status);
  } else if (WIFSIGNALED(*status)) {
    outcome.signal = WTERMSIG(*status);
  }
}

}  // namespace

int last_spawn_error() { return t_spawn_error; }

Environment helper_environment(const Environment& desktop) {
  static constexpr std::string_view kKept[] = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "TMPDIR", "TZ", "XDG_RUNTIME_DIR",
      "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP", "DISPLAY", "WAYLAND_DISPLAY",
      "DBUS_SESSION_BUS_ADDRESS", "__CF_USER_TEXT_ENCODING"};
  Environment out;
  for (const auto& [name, value] : desktop.entries()) {
    bool kept = name.starts_with("LC_");
    for (auto k : kKept) kept = kept || name == k;
    if (kept) out.set(name, value);
  }
  return out;
}

Result<pid_t> spawn(const Options& options) { return start(options, -1, -1); }

bool reap(pid_t pid, std::chrono::milliseconds deadline, std::chrono::milliseconds poll_interval) {
  auto status = wait_with_deadline(pid, Clock::now() + deadline, poll_interval);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

Result<Outcome> run(const Options& options) {
  auto deadline = Clock::now() + options.deadline;
  Outcome outcome;
  if (!options.capture_output) {
    auto pid = start(options, -1, -1);
    if (!pid) return fail(pid.error());
    record_status(outcome, wait_with_deadline(*pid, deadline, options.poll_interval));
    return outcome;
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("child_spawn_failed");
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto pid = start(options, write_end.get(), read_end.get());
  write_end.reset();
  if (!pid) return fail(pid.error());

  std::string output;
  bool read_failed = false;
  std::size_t limit = options.max_output + 1;
  // The reader stops at the end of the output, at the byte past the limit,
  // or shortly after the deadline if something in the group still holds
  // the pipe open.
  auto read_deadline = deadline + std::chrono::milliseconds(500);
  std::jthread reader;
  try {
    reader = std::jthread([&, name = options.reader_thread_name] {
      pthread_setname_np(pthread_self(), name);
      char buffer[4096];
      while (output.size() < limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline - Clock::now());
        if (left.count() <= 0) {
          read_failed = true;
          break;
        }
        pollfd p{read_end.get(), POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0) {
          if (errno == EINTR) continue;
          read_failed = true;
          break;
        }
        if (n == 0) continue;
        ssize_t got = ::read(read_end.get(), buffer,
                             std::min(sizeof buffer, limit - output.size()));
        if (got < 0) {
          if (errno == EINTR) continue;
          read_failed = true;
          break;
        }
        if (got == 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
      }
      read_end.reset();
    });
  } catch (const std::system_error&) {
    kill_group(*pid);
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    outcome.output_failed = true;
    return outcome;
  }
  auto status = wait_with_deadline(*pid, deadline, options.poll_interval);
  reader.join();
  record_status(outcome, status);
  outcome.output = std::move(output);
  outcome.output_failed = read_failed;
  return outcome;
}

}  // namespace kelto::child_process
