#include "runtime/channel/transport/listener.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The listener's connection workers, started once with the listener. An
// idle worker accepts a connection itself and serves it to its end, so a
// request costs no thread and no hand-off between threads; the listening
// socket wakes one idle worker at a time. At most kMaxConnections are served
// at once: while every worker is busy, the listener thread accepts the next
// connection and refuses it (or hands it over when a worker has just become
// idle).
class ConnectionWorkers {
 public:
  ConnectionWorkers(int listener, std::shared_ptr<ChannelSession> session, Lane lane,
                    std::shared_ptr<DispatchLock> dispatch_lock)
      : listener_(listener), session_(std::move(session)), lane_(lane), dispatch_lock_(std::move(dispatch_lock)) {}
  ConnectionWorkers(const ConnectionWorkers&) = delete;
  ConnectionWorkers& operator=(const ConnectionWorkers&) = delete;
  ~ConnectionWorkers() { join(); }

  // Starts the workers; false when a thread or its wait set could not start.
  bool start() {
    wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    if (!wake_) return false;
    try {
      for (std::size_t i = 0; i < kMaxConnections; ++i) {
        UniqueFd wait_set(::epoll_create1(EPOLL_CLOEXEC));
        if (!wait_set) return false;
        // The listening socket wakes one waiting worker, the wake-up event
        // every one of them.
        epoll_event accept_ready{};
        accept_ready.events = EPOLLIN | EPOLLEXCLUSIVE;
        epoll_event woken{};
        woken.events = EPOLLIN;
        woken.data.fd = wake_.get();
        if (::epoll_ctl(wait_set.get(), EPOLL_CTL_ADD, listener_, &accept_ready) != 0 ||
            ::epoll_ctl(wait_set.get(), EPOLL_CTL_ADD, wake_.get(), &woken) != 0) {
          return false;
        }
        threads_.emplace_back([this, set = std::move(wait_set)] { work(set.get()); });
      }
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Waits up to `timeout` until every worker is busy.
  [[nodiscard]] bool all_busy_within(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return busy_ >= kMaxConnections; });
  }

  // A connection the listener thread accepted: handed to a worker that has
  // become idle meanwhile, or given back to be refused.
  std::optional<Socket> offer(Socket connection) {
    {
      std::lock_guard lock(mutex_);
      if (busy_ + pending_.size() >= kMaxConnections) return connection;
      pending_.push_back(std::move(connection));
    }
    signal(1);
    return std::nullopt;
  }

  // True once a connection ended by an exception or accepting failed.
  [[nodiscard]] bool failed() const { return failed_.load(std::memory_order_acquire); }

  // Lets every worker finish the connection it serves and waits for them.
  void join() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    signal(kMaxConnections);
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  bool refusing_new_connections() {
    return session_->stop_flag().load(std::memory_order_acquire) &&
           (lane_ == Lane::runtime_control || !session_->auxiliary_flag().load(std::memory_order_acquire));
  }

  void signal(std::uint64_t count) {
    if (!wake_) return;
    (void)!::write(wake_.get(), &count, sizeof count);
  }

  // The next connection for this worker: one handed over, else one it
  // accepts; nothing when the turn passed or the workers close.
  std::optional<Socket> next(int wait_set) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return std::nullopt;
      if (!pending_.empty()) {
        Socket handed = std::move(pending_.front());
        pending_.pop_front();
        ++busy_;
        return handed;
      }
    }
    if (refusing_new_connections()) {
      // A stopping session takes no further connection; the listener ends
      // the workers shortly.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20), [this] { return closing_; });
      return std::nullopt;
    }
    epoll_event event{};
    if (::epoll_wait(wait_set, &event, 1, 20) <= 0) return std::nullopt;
    if (event.data.fd == wake_.get()) {
      // A connection handed over, or the workers closing: taken up next turn.
      std::uint64_t token = 0;
      (void)!::read(wake_.get(), &token, sizeof token);
      return std::nullopt;
    }
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        failed_.store(true, std::memory_order_release);
      }
      return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    ++busy_;
    if (busy_ >= kMaxConnections) changed_.notify_all();
    return Socket(fd);
  }

  void work(int wait_set) {
    name_this_thread(reader_name(lane_));
    while (!failed()) {
      auto connection = next(wait_set);
      if (!connection) {
        std::lock_guard lock(mutex_);
        if (closing_ && pending_.empty()) return;
        continue;
      }
      try {
        handle_connection(std::move(*connection), session_, lane_, dispatch_lock_);
      } catch (...) {
        failed_.store(true, std::memory_order_release);
      }
      std::lock_guard lock(mutex_);
      --busy_;
      changed_.notify_all();
    }
  }

  const int listener_;
  std::shared_ptr<ChannelSession> session_;
  const Lane lane_;
  std::shared_ptr<DispatchLock> dispatch_lock_;
  UniqueFd wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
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
  ConnectionWorkers workers(listener.get(), bridge, lane, dispatch_lock);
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

    // The workers accept while one of them is idle; the turn still comes
    // round every 20 ms.
    if (!workers.all_busy_within(20ms)) continue;
    if (wait_readable(listener.get(), 20ms) <= 0) continue;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (!bridge->stop_flag().exchange(true)) failed = true;
      break;
    }
    if (auto refused = workers.offer(Socket(fd))) refuse_with_backpressure(std::move(*refused));
  }

  workers.join();
  if (workers.failed() && !failed) {
    bridge->stop_flag().store(true, std::memory_order_release);
    failed = true;
  }
  listener.reset();
  if (failed) return fail("runtime_control_thread_failed");
  return ok();
}

}  // namespace kelto::runtime_control::transport
