#pragma once

// The desktop's loopback gateway listener in front of the gateway edge: the
// one interface through which the session stops it and the managed family
// starts and stops it for the edge.

#include <memory>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control::managed {

class GatewayListener {
 public:
  static constexpr std::string_view kUnavailable = "managed_gateway_listener_unavailable";
  virtual ~GatewayListener() = default;
  virtual Status start(std::string_view listen_endpoint, std::string_view upstream_endpoint) = 0;
  // Succeeds when none runs.
  virtual Status stop() = 0;
};

// The desktop's own loopback gateway listener (one per session).
[[nodiscard]] std::shared_ptr<GatewayListener> loopback_gateway_listener();

}  // namespace kelto::runtime_control::managed

namespace kelto {

// Without a listener of the desktop's own none runs, so stopping succeeds.
template <>
class Unavailable<runtime_control::managed::GatewayListener> final : public runtime_control::managed::GatewayListener {
 public:
  Status start(std::string_view, std::string_view) override { return refusal<GatewayListener>(); }
  Status stop() override { return ok(); }
};

}  // namespace kelto
