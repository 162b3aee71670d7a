#pragma once

// While a credential request runs, a watcher notices when the runtime goes
// away: the peer sending more or closing its side, the session stopping, or
// 900 s passing all set the request's cancelled flag.

#include <atomic>
#include <memory>
#include <thread>

#include "kelto_core/result.hpp"
#include "runtime/channel/dispatch/channel_session.hpp"
#include "runtime/channel/transport/socket.hpp"

namespace kelto::runtime_control::transport {

class CredentialConnectionLifetime {
 public:
  static constexpr auto kWatchLimit = std::chrono::seconds(900);

  // Duplicates the connection for the watcher and starts it.
  [[nodiscard]] static Result<CredentialConnectionLifetime> start(
      const Socket& connection, std::shared_ptr<ChannelSession> bridge);

  CredentialConnectionLifetime(CredentialConnectionLifetime&&) noexcept = default;
  CredentialConnectionLifetime& operator=(CredentialConnectionLifetime&&) = delete;

  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancelled() const { return cancelled_; }

 private:
  CredentialConnectionLifetime() = default;
  std::shared_ptr<std::atomic<bool>> cancelled_;
  // Dropped first: its stop ends the watcher without touching the flag.
  std::jthread watcher_;
};

}  // namespace kelto::runtime_control::transport
