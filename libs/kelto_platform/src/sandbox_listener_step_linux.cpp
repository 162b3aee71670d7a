#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "kelto_platform/sandbox_listener_step.hpp"

namespace kelto::platform {

namespace {

// Nothing but write(2): the step runs before the command, without a logger.
int refuse(std::string_view what, int status) {
  constexpr std::string_view kPrefix = "sandbox listener step: ";
  (void)!::write(STDERR_FILENO, kPrefix.data(), kPrefix.size());
  (void)!::write(STDERR_FILENO, what.data(), what.size());
  (void)!::write(STDERR_FILENO, "\n", 1);
  return status;
}

template <class T>
bool parse(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc{} && end == text.data() + text.size();
}

bool hand_out(int handoff, int listener) {
  char byte = 'L';
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(handoff, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == 1;
}

}  // namespace

int run_sandbox_listener_step(int argc, char** argv) {
  constexpr int kHandoffFailed = 126;
  constexpr int kCommandFailed = 127;
  int handoff = -1;
  unsigned port = 0;
  if (argc < 6 || std::string_view(argv[1]) != kSandboxListenerStepSwitch ||
      !parse(argv[2], handoff) || handoff < 3 || !parse(argv[3], port) || port == 0 ||
      port > 65535 || std::string_view(argv[4]) != "--") {
    return refuse("bad arguments", kHandoffFailed);
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return refuse("no socket", kHandoffFailed);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    return refuse("cannot listen on the managed port", kHandoffFailed);
  }
  if (!hand_out(handoff, listener)) return refuse("hand-off refused", kHandoffFailed);
  // The command keeps no way to the listener or to the hand-off, nor to
  // anything else the sandbox was given.
  ::close(listener);
  ::close(handoff);
  ::close_range(3, ~0U, 0);

  ::execv(argv[5], argv + 5);
  return refuse("cannot start the command", kCommandFailed);
}

}  // namespace kelto::platform
