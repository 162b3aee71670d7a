// kelto-terminal-helper: the outer process of every agent shell with a
// boundary. It runs one program as its only child, hands that child the
// terminal's foreground when it holds it itself, passes requests to end the
// session on, and ends the way the child ended.
//
// It links nothing but the C library and the C++ runtime, runs one thread
// and keeps no files: the desktop also compiles this very text on its own in
// development builds, with nothing but the system compiler.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

constexpr const char* kStageVariable = "KELTO_TERMINAL_HELPER_DISCLAIMED";
constexpr const char* kIsolationSwitch = "--private-managed-network-isolation";
// Names how many descriptors from 3 up belong to the sandbox the helper
// starts (its filter program, data and hand-off socket): isolation keeps
// exactly those open for it. Never passed on to the program.
constexpr const char* kKeepVariable = "KELTO_TERMINAL_HELPER_KEEP_FDS";
constexpr long kMaxKept = 4096;
// The sandbox's first step with a managed network: bind the proxy's
// listener inside the command's network, hand it out, then run the command.
constexpr const char* kListenerSwitch = "--private-sandbox-listener";

constexpr int kUsage = 64;
constexpr int kCannotRun = 126;
constexpr int kCannotStart = 127;

// The child's pid once it has been started; read by the signal handler.
volatile std::sig_atomic_t child_pid = 0;

void write_all(const char* text, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += written;
    size -= static_cast<std::size_t>(written);
  }
}

// One line on standard error from a template with up to two texts; a line
// longer than the buffer is cut, never overrun.
void report(const char* format, const char* first, const char* second = "") {
  char line[4608];
  int size = std::snprintf(line, sizeof line, format, first, second);
  if (size <= 0) return;
  std::size_t length = static_cast<std::size_t>(size);
  write_all(line, length < sizeof line ? length : sizeof line - 1);
}

void message(const char* text) { report("kelto-terminal-helper: %s\n", text); }

[[noreturn]] void fail(const char* text, int code) {
  message(text);
  std::exit(code);
}

void forward_signal(int signal) {
  int saved = errno;
  pid_t pid = static_cast<pid_t>(child_pid);
  if (pid > 0) ::kill(pid, signal);
  errno = saved;
}

// The number of descriptors from 3 up that the sandbox needs, 0 without
// the variable, -1 when its value is not a count.
long kept_descriptors() {
  const char* text = std::getenv(kKeepVariable);
  if (text == nullptr) return 0;
  if (*text < '1' || *text > '9') return -1;
  long count = 0;
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return -1;
    count = count * 10 + (*at - '0');
    if (count > kMaxKept) return -1;
  }
  return count;
}

// Every descriptor above standard error, but those the sandbox was handed,
// is closed when a program starts: nothing else the desktop left open may
// reach a command whose network goes through the desktop's proxy. False
// when that cannot be arranged.
bool managed_stdio_actions() {
  const long kept = kept_descriptors();
  if (kept < 0) return false;
  const unsigned first_closed = 3U + static_cast<unsigned>(kept);
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, first_closed, ~0U, 4U) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = ::dirfd(dir);
  bool done = true;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < static_cast<long>(first_closed) || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags < 0 || ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) != 0) done = false;
  }
  ::closedir(dir);
  return done;
}

// There are no system service ports to strip here: the separation from the
// desktop's display and buses is the command sandbox's. The descriptors are
// this platform's whole inheritance.
bool isolate_managed_bootstrap() { return true; }

// The first stage starts this executable again in place of itself with the
// stage variable set. There is no responsibility to disclaim on this
// platform, but the two stages stay, so both platforms start programs
// through the same steps.
[[noreturn]] void disclaim_and_reexecute(char** argv, bool isolated) {
  char self[4096];
  ssize_t size = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof self - 1) fail("could not locate itself", kCannotRun);
  self[size] = '\0';
  if (::setenv(kStageVariable, "1", 1) != 0) {
    fail("could not separate agent commands from KELTO's permissions", kCannotRun);
  }
  if (isolated && !managed_stdio_actions()) fail("managed descriptor isolation is unavailable", kCannotRun);
  ::execve(self, argv, environ);
  report("kelto-terminal-helper: could not restart itself (%s)\n", std::strerror(errno));
  std::exit(kCannotRun);
}

bool read_exactly(int fd, void* data, std::size_t size, std::size_t& got) {
  got = 0;
  auto* bytes = static_cast<char*>(data);
  while (got < size) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

pid_t reap(pid_t pid, int& status) {
  for (;;) {
    pid_t done = ::waitpid(pid, &status, 0);
    if (done >= 0 || errno != EINTR) return done;
  }
}

constexpr int kTerminalSignals[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr int kChildDefaults[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGTERM, SIGHUP};

// The child between fork and exec: only calls that are safe there.
[[noreturn]] void run_program(char** program_argv, bool own_terminal, int go_fd, int error_fd) {
  for (int signal : kChildDefaults) ::signal(signal, SIG_DFL);
  if (own_terminal) {
    // The program leads a group of its own and waits, as if started
    // suspended, until the helper has made that group the foreground.
    if (::setpgid(0, 0) != 0) ::_exit(kCannotRun);
    char go = 0;
    for (;;) {
      ssize_t n = ::read(go_fd, &go, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      ::_exit(kCannotRun);
    }
  }
  ::execve(program_argv[0], program_argv, environ);
  int error = errno;
  ssize_t ignored = ::write(error_fd, &error, sizeof error);
  (void)ignored;
  ::_exit(kCannotStart);
}

int mirror(int status) {
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    ::signal(signal, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::kill(::getpid(), signal);
    return 128 + signal;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kCannotRun;
}

bool parse_number(const char* text, long limit, long& value) {
  if (*text < '0' || *text > '9') return false;
  value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + (*text - '0');
    if (value > limit) return false;
  }
  return true;
}

// SWITCH HANDOFF_FD PORT -- PROGRAM [ARGS...], run inside the sandbox:
// the command can neither run before its listener exists nor hold it.
int sandbox_listener_step(int argc, char** argv) {
  long handoff = -1;
  long port = 0;
  if (argc < 6 || !parse_number(argv[2], 1L << 20, handoff) || handoff < 3 || !parse_number(argv[3], 65535, port) ||
      port == 0 || std::strcmp(argv[4], "--") != 0 || argv[5][0] != '/') {
    message("bad listener arguments");
    return kCannotRun;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("no listener socket", kCannotRun);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    fail("cannot listen on the managed port", kCannotRun);
  }
  char byte = 'L';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  cmsghdr* rights = CMSG_FIRSTHDR(&header);
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(rights), &listener, sizeof(int));
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(static_cast<int>(handoff), &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) fail("listener hand-off refused", kCannotRun);
  // The command keeps no way to the listener, the hand-off, or anything
  // else the sandbox was given.
  ::close(listener);
  ::close(static_cast<int>(handoff));
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0 && errno != ENOSYS && errno != EINVAL) {
    fail("cannot close the sandbox's descriptors", kCannotRun);
  }
#endif
  ::execve(argv[5], argv + 5, environ);
  report("kelto-terminal-helper: could not start %s (%s)\n", argv[5], std::strerror(errno));
  return kCannotStart;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kListenerSwitch) == 0) return sandbox_listener_step(argc, argv);
  const bool isolated = argc > 1 && std::strcmp(argv[1], kIsolationSwitch) == 0;
  const int program_index = isolated ? 2 : 1;
  if (argc <= program_index || argv[program_index][0] != '/') {
    fail("usage: kelto-terminal-helper <absolute-program> [arguments...]", kUsage);
  }

  const char* stage = std::getenv(kStageVariable);
  if (stage == nullptr || std::strcmp(stage, "1") != 0) disclaim_and_reexecute(argv, isolated);
  if (::unsetenv(kStageVariable) != 0) fail("could not prepare the shell", kCannotRun);

  if (isolated && !isolate_managed_bootstrap()) fail("managed service isolation is unavailable", kCannotRun);

  // Terminal-generated signals reach the program directly; the helper only
  // waits for it.
  for (int signal : kTerminalSignals) ::signal(signal, SIG_IGN);
  struct sigaction forward {};
  forward.sa_handler = forward_signal;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = 0;
  if (::sigaction(SIGTERM, &forward, nullptr) != 0 || ::sigaction(SIGHUP, &forward, nullptr) != 0) {
    fail("could not prepare the shell", kCannotRun);
  }

  const bool own_terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();

  if (isolated && !managed_stdio_actions()) fail("managed descriptor isolation is unavailable", kCannotRun);
  // Read by the isolation above only; the program never sees it.
  if (::unsetenv(kKeepVariable) != 0) fail("could not prepare the shell", kCannotRun);

  int go[2] = {-1, -1};
  int error[2] = {-1, -1};
  if (::pipe2(error, O_CLOEXEC) != 0 || (own_terminal && ::pipe2(go, O_CLOEXEC) != 0)) {
    fail("could not prepare the shell", kCannotRun);
  }

  char** program_argv = argv + program_index;
  pid_t pid = ::fork();
  if (pid < 0) {
    report("kelto-terminal-helper: could not start %s (%s)\n", program_argv[0], std::strerror(errno));
    return kCannotStart;
  }
  if (pid == 0) run_program(program_argv, own_terminal, go[0], error[1]);
  child_pid = static_cast<std::sig_atomic_t>(pid);
  ::close(error[1]);

  int status = 0;
  if (own_terminal) {
    ::close(go[0]);
    // Set here too, so the group exists whichever side runs first.
    bool handed = (::setpgid(pid, pid) == 0 || errno == EACCES) && ::tcsetpgrp(STDIN_FILENO, pid) == 0;
    if (handed) {
      char byte = 1;
      for (;;) {
        ssize_t n = ::write(go[1], &byte, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        handed = false;
        break;
      }
    }
    ::close(go[1]);
    if (!handed) {
      // A program held back without the terminal would stop at its first
      // read: end it rather than leave it behind.
      ::kill(pid, SIGKILL);
      reap(pid, status);
      fail("could not give the shell its terminal", kCannotRun);
    }
  }

  int start_error = 0;
  std::size_t got = 0;
  bool read_ok = read_exactly(error[0], &start_error, sizeof start_error, got);
  ::close(error[0]);
  if (read_ok && got == sizeof start_error) {
    reap(pid, status);
    if (own_terminal) ::tcsetpgrp(STDIN_FILENO, ::getpgrp());
    report("kelto-terminal-helper: could not start %s (%s)\n", program_argv[0], std::strerror(start_error));
    return kCannotStart;
  }

  if (reap(pid, status) < 0) return kCannotRun;
  return mirror(status);
}
