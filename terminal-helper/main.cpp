// kelto-terminal-helper: the outer process of every agent shell with a
// boundary. It runs one program as its only child, hands that child the
// terminal's foreground when it holds it itself, passes requests to end the
// session on, and ends the way the child ended.
//
// It links nothing but the C library and the C++ runtime, runs one thread
// and keeps no files: the desktop also compiles this very text on its own in
// development builds, with nothing but the system compiler.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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

// Every descriptor above standard error is closed when a program starts:
// nothing the desktop left open may reach a command whose network goes
// through the desktop's proxy. False when that cannot be arranged.
bool managed_stdio_actions() {
#ifdef SYS_close_range
  // CLOSE_RANGE_CLOEXEC
  if (::syscall(SYS_close_range, 3U, ~0U, 4U) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL) return false;
#endif
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  int own = ::dirfd(dir);
  bool done = true;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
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

}  // namespace

int main(int argc, char** argv) {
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
