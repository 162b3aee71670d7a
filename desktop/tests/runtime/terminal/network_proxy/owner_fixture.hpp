#pragma once

// A command's proxy as a terminal session attaches it, and clients of our
// own: a forked child that leads a session of its own (so its connections
// belong to the command) and opens connections when told to.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../network_policy/policy_fixture.hpp"
#include "runtime/terminal/network_proxy/network_state.hpp"
#include "runtime/terminal/network_proxy/owner.hpp"

namespace kelto::network_proxy::testing {

using namespace std::chrono_literals;
using network_policy::testing::admission;
using network_policy::testing::hex_id;

inline ProxyEnvironment environment() {
  return {.dns_executable = KELTO_DNS_WORKER_TEST_HOST,
          .owner_revision = [](std::string_view session) -> std::optional<std::string> {
            if (session == "runtime") return hex_id(7);
            return std::nullopt;
          }};
}

// Reads one byte within the bound; 0 when nothing came.
inline char read_byte(int fd, std::chrono::milliseconds bound = 5000ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return 0;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : 0;
}

// Whether the peer closed `fd` within the bound without sending a byte.
inline bool closed_silently(int fd, std::chrono::milliseconds bound = 5000ms) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(bound.count())) != 1) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A child in a session of its own. Told 'c' it opens one connection to the
// port and writes the payload ('k' back, or 'e'); told 'r' it answers, for
// each connection it holds in order, '1' when the proxy has closed it
// without a byte and '0' otherwise. Its control pipe closing ends it.
class SessionClient {
 public:
  SessionClient(std::uint16_t port, std::string payload) {
    int control[2];
    int status[2];
    if (::pipe2(control, O_CLOEXEC) != 0 || ::pipe2(status, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(control[1]);
      ::close(status[0]);
      run(control[0], status[1], port, payload);
    }
    ::close(control[0]);
    ::close(status[1]);
    control_ = control[1];
    status_ = status[0];
    ready_ = read_byte(status_) == 's';
  }
  SessionClient(const SessionClient&) = delete;
  SessionClient& operator=(const SessionClient&) = delete;
  ~SessionClient() {
    if (control_ >= 0) ::close(control_);
    if (status_ >= 0) ::close(status_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] platform::SessionMembership membership() const {
    return *platform::SessionMembership::anchor(pid_);
  }

  bool open() {
    const char command = 'c';
    if (::write(control_, &command, 1) != 1) return false;
    return read_byte(status_) == 'k';
  }
  // For each connection: closed by the proxy without an answer, as of now.
  std::vector<bool> closed(std::size_t count) {
    const char command = 'r';
    std::vector<bool> out;
    if (::write(control_, &command, 1) != 1) return out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(read_byte(status_) == '1');
    return out;
  }
  // How many of the connections are closed once `want` are, or after the bound.
  std::size_t closed_count(std::size_t count, std::size_t want, std::chrono::milliseconds bound = 10000ms) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      const auto now = closed(count);
      const auto n = static_cast<std::size_t>(std::count(now.begin(), now.end(), true));
      if (n >= want || std::chrono::steady_clock::now() >= until) return n;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  // Async-signal-safe calls only: the parent runs threads.
  [[noreturn]] static void run(int control, int status, std::uint16_t port, const std::string& payload) {
    if (::setsid() < 0) ::_exit(3);
    char byte = 's';
    (void)::write(status, &byte, 1);
    int held[64];
    int count = 0;
    while (::read(control, &byte, 1) == 1) {
      if (byte == 'c') {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        bool ok = fd >= 0 && count < 64 &&
                  ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
                  (payload.empty() ||
                   ::write(fd, payload.data(), payload.size()) == static_cast<ssize_t>(payload.size()));
        if (ok) held[count++] = fd;
        char answer = ok ? 'k' : 'e';
        (void)::write(status, &answer, 1);
      } else if (byte == 'r') {
        for (int i = 0; i < count; ++i) {
          pollfd entry{held[i], POLLIN, 0};
          char answer = '0';
          if (::poll(&entry, 1, 0) == 1) {
            char got = 0;
            const ssize_t n = ::recv(held[i], &got, 1, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) answer = '1';
          }
          (void)::write(status, &answer, 1);
        }
      }
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int control_ = -1;
  int status_ = -1;
  bool ready_ = false;
};

// The failures the proxy has recorded once `want` of them are in, or
// whatever came within the bound.
inline std::vector<ProxyFailure> failures_within(const CommandProxy& proxy, std::size_t want,
                                                 std::chrono::milliseconds bound = 10000ms) {
  std::vector<ProxyFailure> out;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    auto taken = proxy.take_failures();
    if (taken) out.insert(out.end(), taken->begin(), taken->end());
    if (out.size() < want) std::this_thread::sleep_for(5ms);
  }
  return out;
}

struct Attached {
  network_policy::CommandPolicyRegistry registry;
  ReservedListener session;
  std::optional<CommandProxy> proxy;
};

inline Attached attach_for(const platform::SessionMembership& membership, ManagedNetworkPolicy policy,
                           CommandDeadline deadline = std::nullopt) {
  Attached out{.registry = {}, .session = *ReservedListener::reserve(), .proxy = std::nullopt};
  auto proxy = CommandProxy::attach({.listener = *out.session.duplicate(),
                                     .admission = admission(1, network_policy::testing::owner(), std::move(policy)),
                                     .observation = membership,
                                     .excluded = {},
                                     .registry = out.registry,
                                     .deadline = deadline,
                                     .expected_helper = nullptr,
                                     .browser_restriction = nullptr,
                                     .environment = environment()});
  EXPECT_TRUE(proxy) << (proxy ? "" : proxy.error().code());
  if (proxy) out.proxy.emplace(std::move(*proxy));
  return out;
}

}  // namespace kelto::network_proxy::testing
