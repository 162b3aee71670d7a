// A small managed service for the supervisor's tests and benchmark. What it
// does is chosen by its arguments:
//
//   --port N          listen on 127.0.0.1:N and answer every connection with
//                     a short HTTP reply
//   --ready           print "listening on http://127.0.0.1:N" once listening
//   --ignore-term     ignore SIGTERM
//   --fork            start a child process of its own that sleeps in the
//                     same process group
//   --exit N          exit with code N (after the report and the linger)
//   --linger MS       wait this long before an --exit
//   --report FILE     write what it was given to FILE: one "env NAME=VALUE"
//                     line per variable, "stdin <bytes>" with its standard
//                     input, "fd198 yes" or "fd198 no", and "pid N"
//   --stay            run until signalled even without a port
//
// It stands in for the runtime's own services, which are not part of this
// tree.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

extern char** environ;

namespace {

std::string read_stdin() {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void write_report(const char* path) {
  // Only ever a regular file of the test's own: never replace a device or a
  // link that happens to stand at the path.
  struct stat existing {};
  if (::lstat(path, &existing) == 0 && !S_ISREG(existing.st_mode)) return;
  std::string text;
  for (char** e = environ; *e != nullptr; ++e) text += std::string("env ") + *e + "\n";
  text += "stdin " + read_stdin() + "\n";
  text += std::string("fd198 ") + (::fcntl(198, F_GETFD) != -1 ? "yes" : "no") + "\n";
  text += "pid " + std::to_string(::getpid()) + "\n";
  std::string temporary = std::string(path) + ".partial";
  FILE* f = std::fopen(temporary.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::rename(temporary.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  bool ready = false, ignore_term = false, fork_child = false;
  int exit_code = -1;
  int linger_ms = 0;
  const char* report = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (arg == "--ready") {
      ready = true;
    } else if (arg == "--ignore-term") {
      ignore_term = true;
    } else if (arg == "--fork") {
      fork_child = true;
    } else if (arg == "--exit" && i + 1 < argc) {
      exit_code = std::atoi(argv[++i]);
    } else if (arg == "--linger" && i + 1 < argc) {
      linger_ms = std::atoi(argv[++i]);
    } else if (arg == "--report" && i + 1 < argc) {
      report = argv[++i];
    }
    // "--stay" needs no flag: without --exit the service runs until signalled.
  }
  if (ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (report != nullptr) write_report(report);
  std::printf("service started\n");
  std::fflush(stdout);
  if (exit_code >= 0) {
    if (linger_ms > 0) ::usleep(static_cast<useconds_t>(linger_ms) * 1000);
    return exit_code;
  }
  if (fork_child) {
    pid_t child = ::fork();
    if (child == 0) {
      if (ignore_term) ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    }
  }
  if (port < 0) {
    for (;;) ::pause();
  }
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::fprintf(stderr, "cannot listen: %s\n", std::strerror(errno));
    return 3;
  }
  if (ready) {
    // Two writes, so a reader sees the line arrive in pieces.
    std::printf("server: listening on ");
    std::fflush(stdout);
    std::printf("http://127.0.0.1:%d\r\n", port);
    std::fflush(stdout);
  }
  for (;;) {
    int connection = ::accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)!::write(connection, kReply, sizeof kReply - 1);
    ::close(connection);
  }
}
