#include "kelto_test_support/scripted_peer.hpp"

#include "kelto_platform/socket_io.hpp"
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
  // Reads until the client closes or the peer stops; gives up after `for_at_most`.
  auto drain = [&](std::chrono::milliseconds for_at_most) {
    const auto until = Clock::now() + for_at_most;
    std::string sink;
    while (Clock::now() < until && !stopping()) {
      sink.clear();
      const auto end = platform::read_until(fd, sink, 1 << 16, Clock::now() + std::chrono::milliseconds(20),
                                            [](std::string_view) { return false; });
      if (end == platform::ReadEnd::closed || end == platform::ReadEnd::failed) return;
    }
  };
  std::string received;
  if (step.read_request) {
    (void)platform::read_until(fd, received, 1 << 20, Clock::now() + std::chrono::seconds(5),
                               [](std::string_view bytes) {
                                 const auto blank = bytes.find("\r\n\r\n");
                                 return blank != std::string_view::npos &&
                                        bytes.size() >= blank + 4 + declared_length(std::string(bytes.substr(0, blank)));
                               });
  }
  {
    std::lock_guard lock(mutex_);
    requests_[index] = received;
  }
  const auto until = Clock::now() + step.delay;
  while (Clock::now() < until && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)platform::send_all(fd, step.reply);
  switch (step.end) {
    case Step::End::close:
      // Closing with unread input would reset the connection: read what the
      // client still sends until it closes too.
      ::shutdown(fd, SHUT_WR);
      drain(std::chrono::seconds(2));
      break;
    case Step::End::reset: {
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      break;
    }
    case Step::End::stall: drain(std::chrono::hours(1)); break;
  }
}

}  // namespace kelto::testing
