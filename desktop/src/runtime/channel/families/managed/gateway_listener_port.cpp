// The session's loopback gateway listener behind the supervisor's port.
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/lifetime/gateway_listener/gateway_listener.hpp"

namespace kelto::runtime_control::managed {

namespace {

class LoopbackGatewayListener final : public GatewayListener {
 public:
  Status start(std::string_view listen_endpoint, std::string_view upstream_endpoint) override {
    return manager_.start(listen_endpoint, upstream_endpoint);
  }
  Status stop() override { return manager_.stop(); }

 private:
  gateway_listener::GatewayListenerManager manager_;
};

}  // namespace

std::shared_ptr<GatewayListener> loopback_gateway_listener() { return std::make_shared<LoopbackGatewayListener>(); }

}  // namespace kelto::runtime_control::managed
