#include "runtime/channel/transport/listener.hpp"

#include <sys/socket.h>

#include <cerrno>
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

struct ConnectionThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
  std::shared_ptr<std::atomic<bool>> failed;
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

Status run_listener(Socket listener, std::shared_ptr<BridgeInner> bridge, Lane lane) {
  name_this_thread(listener_name(lane));
  auto dispatch_lock = std::make_shared<DispatchLock>();
  std::vector<ConnectionThread> connections;
  connections.reserve(kMaxConnections);
  bool failed = false;
  const auto stop_as_failed = [&] {
    bridge->stopping.store(true, std::memory_order_release);
    failed = true;
  };
  // Joins the connection threads that finished; true when one of them ended
  // by an exception.
  const auto reap = [&] {
    bool panicked = false;
    for (std::size_t i = 0; i < connections.size();) {
      if (!connections[i].finished->load(std::memory_order_acquire)) {
        ++i;
        continue;
      }
      connections[i].thread.join();
      panicked = panicked || connections[i].failed->load();
      connections[i] = std::move(connections.back());
      connections.pop_back();
    }
    return panicked;
  };

  while (true) {
    const bool stopping = bridge->stopping.load(std::memory_order_acquire);
    if (stopping && (lane == Lane::runtime_control ||
                     !bridge->auxiliary_lanes_open.load(std::memory_order_acquire))) {
      break;
    }
    if (lane == Lane::runtime_control && !stopping) {
      bridge->services.recording_audio->expire();
      bridge->services.managed->expire_managed_preparations(*bridge);
      bridge->keep_awake->expire_leases(power::Clock::now());
    }

    if (reap()) {
      stop_as_failed();
      break;
    }

    // Waiting on the listening socket instead of sleeping: a connection is
    // taken at once, and the turn still comes round every 20 ms when idle.
    if (wait_readable(listener.get(), 20ms) == 0) continue;
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
      if (!bridge->stopping.exchange(true)) failed = true;
      break;
    }
    Socket connection(fd);
    // A thread that finished while this turn waited frees its place now.
    if (reap()) {
      stop_as_failed();
      break;
    }
    if (connections.size() >= kMaxConnections) {
      refuse_with_backpressure(std::move(connection));
      continue;
    }
    ConnectionThread entry{{},
                           std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<bool>>(false)};
    try {
      entry.thread = std::thread(
          [socket = std::move(connection), bridge, lane, dispatch_lock, finished = entry.finished,
           thread_failed = entry.failed]() mutable {
            name_this_thread(reader_name(lane));
            try {
              handle_connection(std::move(socket), bridge, lane, dispatch_lock);
            } catch (...) {
              thread_failed->store(true);
            }
            finished->store(true, std::memory_order_release);
          });
    } catch (const std::system_error&) {
      stop_as_failed();
      break;
    }
    connections.push_back(std::move(entry));
  }

  for (auto& connection : connections) {
    connection.thread.join();
    failed = failed || connection.failed->load();
  }
  listener.reset();
  if (failed) return fail("runtime_control_thread_failed");
  return ok();
}

}  // namespace kelto::runtime_control::transport
