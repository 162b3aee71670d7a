// What the sandbox tests run inside the sandbox where no ordinary command
// shows the outcome of one system call: each mode exits 0 when the call
// worked and 1 (naming the error on stderr) when it failed. It also carries
// the listener step, as the desktop's own executables do.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kelto_platform/sandbox_listener_step.hpp"

namespace {

int outcome(bool worked) {
  if (worked) return 0;
  std::fprintf(stderr, "errno %d %s\n", errno, std::strerror(errno));
  return 1;
}

int connect_to(const char* host, const char* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return outcome(false);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  if (::inet_pton(AF_INET, host, &address.sin_addr) != 1) return 2;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return outcome(false);
  }
  char buffer[64];
  const ssize_t got = ::read(fd, buffer, sizeof(buffer));
  if (got > 0) (void)!::write(STDOUT_FILENO, buffer, static_cast<size_t>(got));
  return 0;
}

int bind_loopback(const char* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return outcome(fd >= 0 &&
                 ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == kelto::platform::kSandboxListenerStepSwitch) {
    return kelto::platform::run_sandbox_listener_step(argc, argv);
  }
  if (mode == "unix-socket") return outcome(::socket(AF_UNIX, SOCK_STREAM, 0) >= 0);
  if (mode == "unix-socket-wide") {
    // The domain with bits set above the 32 the kernel reads.
    const long domain = static_cast<long>((1UL << 32) | AF_UNIX);
    return outcome(::syscall(SYS_socket, domain, SOCK_STREAM, 0) >= 0);
  }
  if (mode == "socketpair") {
    int pair[2];
    return outcome(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
  }
  if (mode == "inet-socket") return outcome(::socket(AF_INET, SOCK_STREAM, 0) >= 0);
  if (mode == "tiocsti") {
    // On a descriptor that is no terminal the kernel answers ENOTTY; only
    // the filter answers EPERM.
    char byte = 'x';
    const int rc = ::ioctl(STDIN_FILENO, TIOCSTI, &byte);
    return outcome(rc == 0 || errno != EPERM);
  }
  if (mode == "io-uring") {
    char params[120] = {};
    return outcome(::syscall(SYS_io_uring_setup, 1, params) >= 0 || errno != ENOSYS);
  }
  if (mode == "connect" && argc == 4) return connect_to(argv[2], argv[3]);
  if (mode == "bind" && argc == 3) return bind_loopback(argv[2]);
  if (mode == "resolve" && argc == 3) {
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(argv[2], nullptr, nullptr, &found);
    if (found != nullptr) ::freeaddrinfo(found);
    return rc == 0 ? 0 : 1;
  }
  if (mode == "open-fds") {
    // The descriptors above the standard three, other than this listing's own.
    std::string listing;
    for (int fd = 3; fd < 1024; ++fd) {
      if (::fcntl(fd, F_GETFD) >= 0) listing += std::to_string(fd) + " ";
    }
    std::fputs(listing.c_str(), stdout);
    return 0;
  }
  return 2;
}
