#include "runtime/channel/transport/listener.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/channel/transport/connection.hpp"

namespace kelto::runtime_control::transport {

namespace {

using namespace std::chrono_literals;

std::string_view listener_name(Lane lane) {
  switch (lane) {
    case Lane::runtime_control: return "kelto-runtime-control";
    case Lane::vault_bootstrap: return "kelto-vault-bootstrap-control";
    case Lane::browser_control: return "kelto-browser-control";
  }
  return "kelto-runtime-control";
}

std::string_view reader_name(Lane lane) {
  switch (lane) {
    case Lane::runtime_control: return "kelto-runtime-control-reader";
    case Lane::vault_bootstrap: return "kelto-vault-bootstrap-reader";
    case Lane::browser_control: return "kelto-browser-control-reader";
  }
  return "kelto-runtime-control-reader";
}

// The listener's connection workers, started once with the listener: a
// connection is handed to an idle one instead of a thread of its own, so no
// thread is created or torn down per request. At most kMaxConnections are
// served at once; the listener refuses the next one itself.
class ConnectionWorkers {
 public:
  ConnectionWorkers(std::shared_ptr<ChannelSession> bridge, Lane lane, std::shared_ptr<DispatchLock> dispatch_lock)
      : bridge_(std::move(bridge)), lane_(lane), dispatch_lock_(std::move(dispatch_lock)) {}
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;
  ~ConnectionWorkers() { join(); }

  // Starts the workers; false when a thread could not start.
  bool start() {
    try {
      for (std::size_t i = 0; i < kMaxConnections; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Hands the connection to an idle worker, or gives it back when every
  // worker is serving one.
  std::optional<Socket> offer(Socket connection) {
    {
      std::lock_guard lock(mutex_);
      if (busy_ >= kMaxConnections) return connection;
      ++busy_;
      pending_.push_back(std::move(connection));
    }
    ready_.notify_one();
    return std::nullopt;
  }

  // True once a connection ended by an exception.
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Lets every worker finish the connection it serves (and any handed to it)
  // and waits for them.
  void join() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  void work() {
    name_this_thread(reader_name(lane_));
    while (true) {
      Socket connection;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;
        connection = std::move(pending_.front());
        pending_.pop_front();
      }
      try {
        handle_connection(std::move(connection), bridge_, lane_, dispatch_lock_);
      } catch (...) {
        failed_.store(true, std::memory_order_release);
      }
      std::lock_guard lock(mutex_);
      --busy_;
    }
  }

  std::shared_ptr<ChannelSession> bridge_;
  const Lane lane_;
  std::shared_ptr<DispatchLock> dispatch_lock_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Socket> pending_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::atomic<bool> failed_{false};
  std::vector<std::thread> threads_;
};

// The ninth concurrent connection: answered at once, its bytes drained
// briefly so the peer reads the refusal instead of a reset.
void refuse_with_backpressure(Socket socket) {
  (void)set_blocking(socket.get());
  set_send_timeout(socket.get(), 100ms);
  write_response(socket.get(), WireResponse::rejected("runtime_control_backpressure"));
  shutdown_and_drain(socket.get());
}

}  // namespace

Status run_listener(Socket listener, std::shared_ptr<ChannelSession> bridge, Lane lane) {
  name_this_thread(listener_name(lane));
  auto dispatch_lock = std::make_shared<DispatchLock>();
  ConnectionWorkers workers(bridge, lane, dispatch_lock);
  bool failed = false;
  const auto stop_as_failed = [&] {
    bridge->stop_flag().store(true, std::memory_order_release);
    failed = true;
  };
  if (!workers.start()) stop_as_failed();

  while (!failed) {
    const bool stopping = bridge->stop_flag().load(std::memory_order_acquire);
    if (stopping && (lane == Lane::runtime_control ||
                     !bridge->auxiliary_flag().load(std::memory_order_acquire))) {
      break;
    }
    if (lane == Lane::runtime_control && !stopping) bridge->expire_timed_out();

    if (workers.failed()) {
      stop_as_failed();
      break;
    }

    // Waiting on the listening socket instead of sleeping: a connection is
    // taken at once, and the turn still comes round every 20 ms when idle.
    if (wait_readable(listener.get(), 20ms) == 0) continue;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (!bridge->stop_flag().exchange(true)) failed = true;
      break;
    }
    if (auto refused = workers.offer(Socket(fd))) refuse_with_backpressure(std::move(*refused));
  }

  workers.join();
  failed = failed || workers.failed();
  listener.reset();
  if (failed) return fail("runtime_control_thread_failed");
  return ok();
}

}  // namespace kelto::runtime_control::transport
