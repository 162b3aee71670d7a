#include "runtime/channel/families/managed/lifecycle/gateway_edge.hpp"

#include "kelto_core/json.hpp"
#include "runtime/channel/families/managed/lifecycle/status_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {

std::optional<json::Value> parsed(const WireResponse& response) {
  auto value = json::parse(response.json());
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

WireResponse start_gateway_edge_request(const SessionContext& session, ManagedState& state, StartRequest request,
                                        const std::optional<std::string>& listener_endpoint) {
  request.kind = ServiceKind::gateway_edge;
  request.gpu_device.clear();
  request.gpu_admission.reset();
  request.preparation.reset();
  const std::string endpoint = request.endpoint;
  WireResponse started = start_service_internal(session, state, std::move(request));
  if (!listener_endpoint || started.kind() != "accepted") return started;

  auto& listener = *state.ports.gateway_listener;
  Status coupled = listener.stop();
  if (coupled) coupled = listener.start(*listener_endpoint, endpoint);
  if (coupled) return started;

  std::string receipt;
  if (auto answer = parsed(started)) {
    if (const json::Value* r = answer->find("receipt"); r != nullptr && r->is_string()) receipt = r->as_string();
  }
  (void)stop_service_request_with_idle_check(state, ServiceKind::gateway_edge, receipt, false);
  return WireResponse::rejected(coupled.error().code());
}

WireResponse stop_gateway_edge_request(ManagedState& state, std::string_view receipt) {
  WireResponse stopped = stop_service_request_with_idle_check(state, ServiceKind::gateway_edge, receipt, false);
  if (stopped.kind() != "status") return stopped;
  auto answer = parsed(stopped);
  const json::Value* running = answer ? answer->find("running") : nullptr;
  if (running == nullptr || !running->is_bool() || running->as_bool()) return stopped;
  if (auto halted = state.ports.gateway_listener->stop(); !halted) return WireResponse::rejected(halted.error().code());
  return stopped;
}

}  // namespace kelto::runtime_control::managed::lifecycle
