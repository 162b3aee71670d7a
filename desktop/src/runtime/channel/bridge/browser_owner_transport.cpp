#include "runtime/channel/bridge/browser_owner_transport.hpp"

#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::browser_owner_transport {

namespace {

// The session is live while it can still be reached and is not stopping;
// the strong reference is released again at once.
bool live(const std::weak_ptr<BridgeInner>& bridge) {
  auto strong = bridge.lock();
  return strong && !strong->stopping.load(std::memory_order_acquire);
}

// The host's answer generation, when it has one.
std::optional<std::uint64_t> answered_generation(const Result<BrowserSurfaceResponse>& answer) {
  if (!answer) return std::nullopt;
  const json::Value* generation = answer->payload.find("generation");
  if (generation == nullptr) return std::nullopt;
  return generation->to_u64();
}

bool owner_matches(const json::Value& request, const WidgetHostOwner& owner) {
  const json::Value* lease = request.find("lease");
  const json::Value* origin = lease != nullptr ? lease->find("origin") : nullptr;
  if (origin == nullptr || !origin->is_object()) return false;
  const std::pair<std::string_view, const std::string*> expected[] = {
      {"profileId", &owner.profile_id},
      {"profileAccountId", &owner.profile_account_id},
      {"tenantId", &owner.tenant_id},
      {"workspaceId", &owner.workspace_id},
  };
  for (const auto& [key, value] : expected) {
    const json::Value* member = origin->find(key);
    if (member == nullptr || !member->is_string() || member->as_string() != *value) return false;
  }
  return true;
}

// What a connector-widget transport is bound to: its session, the widget
// session and the profile host at one generation.
struct WidgetOwnerBinding {
  std::weak_ptr<BridgeInner> bridge;
  std::shared_ptr<const std::atomic<bool>> session_ended;
  std::shared_ptr<ProfileHostHandle> host;
  std::uint64_t generation = 0;

  [[nodiscard]] bool ended() const {
    return session_ended->load(std::memory_order_acquire) || !live(bridge);
  }

  // Why the host cannot be used now, or nothing when it can. After a
  // dispatch the reason says that the outcome is unknown.
  [[nodiscard]] std::optional<Reason> refusal(bool dispatched) const {
    if (ended()) {
      return Reason(dispatched ? "connector_widget_session_ended_dispatch_unknown"
                               : "connector_widget_session_ended");
    }
    auto current = host->widget_host_is_current(generation);
    if (!current) return current.error();
    if (!*current) {
      return Reason(dispatched ? "connector_widget_host_retired_dispatch_unknown"
                               : "connector_widget_host_retired");
    }
    return std::nullopt;
  }
};

}  // namespace

SurfaceTransport finite_surface(SurfaceTransport inner, std::string presentation_id,
                                std::weak_ptr<BridgeInner> bridge) {
  return [inner = std::move(inner), presentation_id = std::move(presentation_id),
          bridge = std::move(bridge)](const BrowserSurfaceRequest& request) -> Result<BrowserSurfaceResponse> {
    if (request.operation == SurfaceOperation::attach) return fail("browser_surface_operation_invalid");
    if (request.presentation_id != presentation_id) return fail("browser_surface_owner_invalid");
    const bool checked = request.operation != SurfaceOperation::detach;
    if (checked && !live(bridge)) return fail("browser_owner_unavailable");
    auto answer = inner(request);
    if (checked && !live(bridge)) return fail("browser_owner_unavailable_dispatch_unknown");
    return answer;
  };
}

SurfaceTransport admitted_task_surface_transport(AdmissionCheck admitted, SurfaceTransport inner) {
  return [admitted = std::move(admitted), inner = std::move(inner)](
             const BrowserSurfaceRequest& request) -> Result<BrowserSurfaceResponse> {
    const bool checked = request.operation != SurfaceOperation::detach;
    if (checked && !admitted()) return fail("browser_profile_admission_revoked");
    auto answer = inner(request);
    if (checked && !admitted()) {
      BrowserSurfaceRequest detach;
      detach.operation = SurfaceOperation::detach;
      detach.protocol = std::string(kBrowserSurfaceProtocol);
      detach.request_id = "task-view-retired-after-dispatch";
      detach.presentation_id = request.presentation_id;
      detach.generation = answered_generation(answer).value_or(request.generation);
      (void)inner(detach);
      return fail("browser_profile_admission_revoked_dispatch_unknown");
    }
    return answer;
  };
}

SurfaceTransport task_route(std::weak_ptr<BridgeInner> bridge) {
  return [bridge = std::move(bridge)](const BrowserSurfaceRequest& request) -> Result<BrowserSurfaceResponse> {
    auto strong = bridge.lock();
    if (!strong) return fail("browser_task_revoked");
    auto routed = strong->session.browser_tasks->task_surface_route(*strong, request);
    if (!routed) return fail("browser_task_revoked");
    return std::move(*routed);
  };
}

OwnedWidgetTransports connector_widget_owned(WidgetHostOwner owner, std::weak_ptr<BridgeInner> bridge,
                                             std::shared_ptr<const std::atomic<bool>> session_ended,
                                             std::shared_ptr<ProfileHostHandle> host,
                                             std::uint64_t generation, WidgetTransport transport) {
  const WidgetOwnerBinding bound{std::move(bridge), std::move(session_ended), std::move(host), generation};

  WidgetTransport requests = [owner = std::move(owner), bound, transport = std::move(transport)](
                                 const json::Value& request) -> Result<json::Value> {
    if (auto refused = bound.refusal(false)) return fail(*refused);
    if (!owner_matches(request, owner)) return fail("connector_widget_owner_invalid");
    auto answer = transport(request);
    if (auto refused = bound.refusal(true)) return fail(*refused);
    return answer;
  };

  WidgetSurfaceFactory surfaces = [bound](std::string_view key) -> Result<SurfaceTransport> {
    if (bound.ended()) return fail("connector_widget_session_ended");
    if (key.empty() || key.size() > 128) return fail("connector_widget_surface_owner_invalid");
    if (auto refused = bound.refusal(false)) return fail(*refused);
    auto surface = KELTO_TRY(bound.host->surface_transport(bound.generation));
    return SurfaceTransport([key = std::string(key), bound, surface = std::move(surface)](
                                const BrowserSurfaceRequest& request) -> Result<BrowserSurfaceResponse> {
      if (auto refused = bound.refusal(false)) return fail(*refused);
      if (request.operation == SurfaceOperation::attach || request.operation == SurfaceOperation::detach) {
        return fail("connector_widget_surface_operation_invalid");
      }
      if (request.presentation_id != key) return fail("connector_widget_surface_owner_invalid");
      auto answer = surface(request);
      if (auto refused = bound.refusal(true)) return fail(*refused);
      return answer;
    });
  };
  return {std::move(requests), std::move(surfaces)};
}

}  // namespace kelto::runtime_control::browser_owner_transport
