#include "kelto_test_support/scripted_peer.hpp"

#include "kelto_test_support/loopback_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

namespace kelto::testing {

namespace {

using Clock = std::chrono::steady_clock;

// The declared Content-Length of a request head, 0 when none.
std::size_t declared_length(const std::string& head) {
  std::size_t at = 0;
  while (at < head.size()) {
    auto end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    for (auto& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (line.starts_with("content-length:")) return std::strtoul(line.c_str() + 15, nullptr, 10);
    at = end + 2;
  }
  return 0;
}

}  // namespace

ScriptedPeer::ScriptedPeer() {
  const auto listener = listen_on_loopback();
  listener_ = listener.fd;
  port_ = listener.port;
  thread_ = std::jthread([this] { serve(); });
}

ScriptedPeer::~ScriptedPeer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(listener_);
}

void ScriptedPeer::push(Step step) {
  std::lock_guard lock(mutex_);
  steps_.push_back(std::move(step));
}

void ScriptedPeer::set_default(Step step) {
  std::lock_guard lock(mutex_);
  default_step_ = std::move(step);
}

std::vector<std::string> ScriptedPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t ScriptedPeer::connections() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void ScriptedPeer::serve() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void ScriptedPeer::answer(int fd) {
  Step step;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    if (!steps_.empty()) {
      step = std::move(steps_.front());
      steps_.pop_front();
    } else {
      step = default_step_;
    }
    index = requests_.size();
    requests_.emplace_back();
  }
  auto stopping = [&] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  std::string received;
  char buffer[8192];
  if (step.read_request) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      const auto blank = received.find("\r\n\r\n");
      if (blank != std::string::npos && received.size() >= blank + 4 + declared_length(received.substr(0, blank))) {
        break;
      }
      if (Clock::now() >= deadline || stopping()) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  }
  {
    std::lock_guard lock(mutex_);
    requests_[index] = received;
  }
  const auto until = Clock::now() + step.delay;
  while (Clock::now() < until && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string_view reply = step.reply;
  while (!reply.empty()) {
    const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    reply.remove_prefix(static_cast<std::size_t>(n));
  }
  switch (step.end) {
    case Step::End::close: {
      // Closing with unread input would reset the connection: read what the
      // client still sends until it closes too.
      ::shutdown(fd, SHUT_WR);
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      while (Clock::now() < deadline && !stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
      break;
    }
    case Step::End::reset: {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    case Step::End::stall:
      while (!stopping()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      }
      break;
  }
}

}  // namespace kelto::testing
