// A stand-in for kelto-desktop that the DNS worker tests start in its place.
// Under its own name it forwards to the same worker entry as the desktop;
// copies under other names misbehave in one way each, as a worker that a
// test must survive would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/terminal/network_proxy/dns_worker.hpp"

namespace {

void drain_line() {
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n') {
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto self = kelto::network_proxy::dns::running_executable().value_or("");
  const std::string name = self.filename().string();
  if (name.ends_with("-oversize")) {
    // A reply that would be valid but for its size: white space after it.
    drain_line();
    kelto::network_proxy::LookupReply reply{
        .protocol = 1,
        .executable = kelto::network_proxy::dns::executable_identity(self).value(),
        .addresses = {"127.0.0.1"}};
    std::string text = kelto::json::write(reply) + std::string(20000, ' ');
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  if (name.ends_with("-touching")) {
    // The executable changes while it answers.
    ::utimensat(AT_FDCWD, self.c_str(), nullptr, 0);
  }
  if (name.ends_with("-lingering")) {
    // Leaves a process behind in its session, its pid written beside it.
    pid_t stray = ::fork();
    if (stray == 0) {
      ::close(STDIN_FILENO);
      ::close(STDOUT_FILENO);
      ::pause();
      ::_exit(0);
    }
    std::ofstream(self.string() + ".pid") << stray << '\n';
  }
  if (name.ends_with("-sleeping")) {
    drain_line();
    ::sleep(30);
    return 0;
  }
  if (name.ends_with("-padded")) {
    // The same reply within the limit is taken.
    drain_line();
    kelto::network_proxy::LookupReply reply{
        .protocol = 1,
        .executable = kelto::network_proxy::dns::executable_identity(self).value(),
        .addresses = {"127.0.0.2", "127.0.0.1", "127.0.0.2"}};
    std::string text = kelto::json::write(reply) + std::string(100, ' ');
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
    return 0;
  }
  if (name.ends_with("-failing")) {
    drain_line();
    return 2;
  }
  auto [handled, status] = kelto::network_proxy::run_worker_if_requested(args);
  return handled ? status : 64;
}
