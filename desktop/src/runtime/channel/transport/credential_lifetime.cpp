#include "runtime/channel/transport/credential_lifetime.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace kelto::runtime_control::transport {

namespace {

void watch(std::stop_token stop, Socket connection, std::shared_ptr<ChannelSession> bridge,
           std::shared_ptr<std::atomic<bool>> cancelled) {
  name_this_thread("credential-request-lifetime");
  const auto deadline = std::chrono::steady_clock::now() + CredentialConnectionLifetime::kWatchLimit;
  const auto cancel = [&] { cancelled->store(true, std::memory_order_seq_cst); };
  while (true) {
    if (stop.stop_requested()) return;
    if (bridge->stop_flag().load(std::memory_order_acquire)) return cancel();
    if (std::chrono::steady_clock::now() >= deadline) return cancel();
    int ready = wait_readable(connection.get(), std::chrono::milliseconds(100));
    if (ready == 0) continue;
    if (ready < 0) return cancel();
    char byte = 0;
    ssize_t n = ::recv(connection.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    // More bytes, end-of-stream or an error: the runtime is no longer waiting.
    return cancel();
  }
}

}  // namespace

Result<CredentialConnectionLifetime> CredentialConnectionLifetime::start(
    const Socket& connection, std::shared_ptr<ChannelSession> bridge) {
  auto copy = duplicate(connection);
  if (!copy) return fail(copy.error());
  CredentialConnectionLifetime lifetime;
  lifetime.cancelled_ = std::make_shared<std::atomic<bool>>(false);
  try {
    lifetime.watcher_ = std::jthread(watch, std::move(*copy), std::move(bridge), lifetime.cancelled_);
  } catch (const std::system_error&) {
    return fail("credential_lifetime_unavailable");
  }
  return lifetime;
}

}  // namespace kelto::runtime_control::transport
