#include "main/integration/child_process.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/process.hpp"
#include "kelto_platform/process_group.hpp"

namespace kelto::child_process {

namespace {

using Clock = std::chrono::steady_clock;

thread_local int t_spawn_error = 0;

// The child leads a group of its own with null standard input and error,
// its standard output null or a pipe to us, and the default signal state.
Result<platform::SpawnedChild> start(const Options& options, bool capture) {
  platform::SpawnOptions spawn;
  spawn.program = options.program;
  spawn.args = options.args;
  spawn.environment = options.env;
  spawn.stdout_mode = capture ? platform::Stdio::pipe : platform::Stdio::null;
  spawn.stderr_mode = platform::Stdio::null;
  auto child = platform::spawn(spawn);
  if (!child) {
    t_spawn_error = errno;
    return fail("child_spawn_failed");
  }
  return child;
}

// Kills the child's whole group, and the child itself should it have left
// the group, then waits for it.
void kill_and_reap(const platform::ProcessGroup& group) {
  (void)group.signal(SIGKILL);
  group.leader().signal(SIGKILL);
  int status = 0;
  while (::waitpid(group.id(), &status, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child until the deadline; answers its wait status, or
// nothing when the deadline passed (or waiting failed) and the group was
// killed.
std::optional<int> wait_with_deadline(pid_t pid, Clock::time_point deadline,
                                      std::chrono::milliseconds interval) {
  auto group = platform::ProcessGroup::pinned(pid, platform::ProcessHandle::open(pid));
  auto exited = group.leader().wait_exit(deadline - Clock::now(), interval);
  if (exited && *exited) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got == pid) return status;
  }
  kill_and_reap(group);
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
  // What xdg-open needs to find the session, its desktop and the person's
  // own choice of program: the XDG folders (mimeapps.list lives there), the
  // display and its authority, the session bus, and the variables by which
  // it tells one desktop from another.
  static constexpr std::string_view kKept[] = {
      "PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "TMPDIR", "TZ", "XDG_RUNTIME_DIR",
      "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
      "XDG_STATE_HOME", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_SESSION_DESKTOP",
      "DESKTOP_SESSION", "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
      "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "BROWSER"};
  Environment out;
  for (const auto& [name, value] : desktop.entries()) {
    bool kept = name.starts_with("LC_");
    for (auto k : kKept) kept = kept || name == k;
    if (kept) out.set(name, value);
  }
  return out;
}

Result<pid_t> spawn(const Options& options) {
  auto child = KELTO_TRY(start(options, false));
  return child.pid;
}

bool reap(pid_t pid, std::chrono::milliseconds deadline, std::chrono::milliseconds poll_interval) {
  auto status = wait_with_deadline(pid, Clock::now() + deadline, poll_interval);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

Result<Outcome> run(const Options& options) {
  auto deadline = Clock::now() + options.deadline;
  Outcome outcome;
  auto child = KELTO_TRY(start(options, options.capture_output));
  auto pid = child.pid;
  if (!options.capture_output) {
    record_status(outcome, wait_with_deadline(pid, deadline, options.poll_interval));
    return outcome;
  }

  UniqueFd read_end = std::move(child.stdout_pipe);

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
    kill_and_reap(platform::ProcessGroup::pinned(pid, platform::ProcessHandle::open(pid)));
    outcome.output_failed = true;
    return outcome;
  }
  auto status = wait_with_deadline(pid, deadline, options.poll_interval);
  reader.join();
  record_status(outcome, status);
  outcome.output = std::move(output);
  outcome.output_failed = read_failed;
  return outcome;
}

}  // namespace kelto::child_process
