#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "kelto_core/files.hpp"
#include "kelto_platform/process.hpp"

namespace kelto::platform {

namespace {

// posix_spawn's attribute and action objects, released on every path.
struct SpawnState {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnState() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// Sets up one standard stream of the child.
bool route_stdio(posix_spawn_file_actions_t* actions, Stdio mode, int target, Pipe& pipe,
                 bool child_reads) {
  switch (mode) {
    case Stdio::inherit: return true;
    case Stdio::null:
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null",
                                              child_reads ? O_RDONLY : O_WRONLY, 0) == 0;
    case Stdio::pipe:
      if (!make_pipe(pipe)) return false;
      return posix_spawn_file_actions_adddup2(actions, child_reads ? pipe.read.get() : pipe.write.get(),
                                              target) == 0;
  }
  return false;
}

}  // namespace

Result<SpawnedChild> spawn(const SpawnOptions& options) {
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.value_or(options.program.string()));
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  Environment::Block env(options.environment);

  SpawnState state;
  if (posix_spawn_file_actions_init(&state.actions) != 0) return fail("process_spawn_failed");
  state.actions_ready = true;
  if (posix_spawnattr_init(&state.attributes) != 0) return fail("process_spawn_failed");
  state.attributes_ready = true;

  Pipe in, out, err;
  if (!route_stdio(&state.actions, options.stdin_mode, 0, in, true) ||
      !route_stdio(&state.actions, options.stdout_mode, 1, out, false) ||
      !route_stdio(&state.actions, options.stderr_mode, 2, err, false)) {
    return fail("process_spawn_failed");
  }

  // Move each inherited descriptor out of the way first, so that mapping one
  // onto a number another still occupies cannot clobber it.
  std::vector<UniqueFd> staged;
  int highest_target = 2;
  for (const auto& [target, source] : options.inherited_fds) {
    int moved = ::fcntl(source, F_DUPFD_CLOEXEC, 256);
    if (moved < 0) return fail("process_spawn_failed");
    staged.emplace_back(moved);
    if (posix_spawn_file_actions_adddup2(&state.actions, moved, target) != 0) {
      return fail("process_spawn_failed");
    }
    highest_target = std::max(highest_target, target);
  }
  // Nothing else leaks into the child, even descriptors another thread
  // opened without close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(&state.actions, highest_target + 1) != 0) {
    return fail("process_spawn_failed");
  }
  if (options.working_directory &&
      posix_spawn_file_actions_addchdir_np(&state.actions, options.working_directory->c_str()) != 0) {
    return fail("process_spawn_failed");
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&state.attributes, 0);
  }
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&state.attributes, &empty);
  posix_spawnattr_setsigdefault(&state.attributes, &all);
  posix_spawnattr_setflags(&state.attributes, flags);

  pid_t pid = -1;
  if (int error = ::posix_spawn(&pid, options.program.c_str(), &state.actions, &state.attributes,
                                argv.data(), env.envp());
      error != 0) {
    errno = error;
    return fail("process_spawn_failed");
  }
  SpawnedChild child;
  child.pid = pid;
  child.stdin_pipe = std::move(in.write);
  child.stdout_pipe = std::move(out.read);
  child.stderr_pipe = std::move(err.read);
  return child;
}

namespace {

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

Result<ProcessStat> read_process_stat(pid_t pid) {
  if (pid <= 0) return fail("process_not_found");
  auto text = files::read_bounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) {
    return fail(text.error() == "file_not_found" ? "process_not_found" : "process_stat_unreadable");
  }
  // The command name stands in parentheses and may itself hold spaces and
  // parentheses; the fields after the last ')' are plain.
  auto close = text->rfind(')');
  if (close == std::string::npos) return fail("process_stat_unreadable");
  std::vector<std::string_view> fields;
  std::string_view rest(text->data() + close + 1, text->size() - close - 1);
  while (!rest.empty()) {
    auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is the state (field 3 of the record); start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return fail("process_stat_unreadable");
  ProcessStat stat;
  stat.pid = pid;
  stat.state = fields[0][0];
  if (!parse_number(fields[1], stat.parent_pid) || !parse_number(fields[2], stat.process_group) ||
      !parse_number(fields[3], stat.session) || !parse_number(fields[19], stat.start_ticks)) {
    return fail("process_stat_unreadable");
  }
  return stat;
}

Result<StartTime> start_time_of(const ProcessStat& stat) {
  static const std::optional<std::uint64_t> boot_seconds = []() -> std::optional<std::uint64_t> {
    auto text = files::read_bounded("/proc/stat", 1 << 20);
    if (!text) return std::nullopt;
    auto at = text->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    auto line = std::string_view(*text).substr(at + 7);
    line = line.substr(0, line.find('\n'));
    std::uint64_t value = 0;
    if (!parse_number(line, value)) return std::nullopt;
    return value;
  }();
  static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!boot_seconds || ticks_per_second <= 0) return fail("process_stat_unreadable");
  auto hz = static_cast<std::uint64_t>(ticks_per_second);
  return StartTime{*boot_seconds + stat.start_ticks / hz,
                   (stat.start_ticks % hz) * (1'000'000 / hz)};
}

Result<std::vector<pid_t>> list_process_group(pid_t group) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return fail("process_group_unreadable");
  std::vector<pid_t> members;
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(entry->d_name), pid)) continue;
    auto stat = read_process_stat(pid);
    if (!stat) {  // gone while the list was read
      errno = 0;
      continue;
    }
    if (stat->process_group == group) members.push_back(pid);
    errno = 0;  // only readdir's own failure counts below
  }
  bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return fail("process_group_unreadable");
  return members;
}

Result<UniqueFd> open_pidfd(pid_t pid) {
  if (pid <= 0) return fail("process_not_found");
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(errno == ESRCH ? "process_not_found" : "process_handle_unavailable");
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return UniqueFd(static_cast<int>(fd));
}

Result<bool> wait_pidfd(int pidfd, std::chrono::milliseconds timeout) {
  pollfd p{pidfd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounded up: after an interrupted poll a truncated remainder would end
    // the wait just short of its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return fail("process_handle_unavailable");
  }
}

Result<PeerCredentials> unix_peer_credentials(int socket_fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      address.ss_family != AF_UNIX) {
    return fail("process_peer_unavailable");
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return fail("process_peer_unavailable");
  }
  return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

}  // namespace kelto::platform
