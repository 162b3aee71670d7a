#pragma once

// What the session's owner-bound transports see of the browser host
// runtime's surface protocol and profile hosts: one surface request and its
// answer, the callables that carry them, and the handle of a profile host
// with a connector-widget host. The browser host runtime implements the
// transports and the handle; the bridge only wraps them.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control {

inline constexpr std::string_view kBrowserSurfaceProtocol = "kelto_browser_surface_v1";

enum class SurfaceOperation : std::uint8_t { attach, update, ack, refresh, detach };

struct BrowserSurfaceRequest {
  SurfaceOperation operation = SurfaceOperation::attach;
  std::string protocol{kBrowserSurfaceProtocol};
  std::string request_id;
  // Every operation but attach names its presentation and generation.
  std::string presentation_id;
  std::uint64_t generation = 0;
  // The attach's own members (placement, profile, ...), carried untouched.
  json::Value attach;
};

struct BrowserSurfaceResponse {
  // The host's answer; its "generation" member tells the presentation's
  // current generation.
  json::Value payload;
};

// Sends one surface request to a browser host.
using SurfaceTransport =
    std::function<Result<BrowserSurfaceResponse>(const BrowserSurfaceRequest& request)>;
// Sends one connector-widget request (a JSON object) to a profile host.
using WidgetTransport = std::function<Result<json::Value>(const json::Value& request)>;
// Whether a task view's surface admission still holds.
using AdmissionCheck = std::function<bool()>;

// A profile host as the connector-widget transports reach it.
class ProfileHostHandle {
 public:
  virtual ~ProfileHostHandle() = default;
  // True while that generation's connector-widget host is the current one.
  [[nodiscard]] virtual Result<bool> widget_host_is_current(std::uint64_t generation) = 0;
  [[nodiscard]] virtual Result<SurfaceTransport> surface_transport(std::uint64_t generation) = 0;
  // "browser_owner_state_unavailable" when the host has none.
  [[nodiscard]] virtual Result<WidgetTransport> widget_transport() = 0;
};

// The owner of a connector-widget host, from a validated credential owner.
struct WidgetHostOwner {
  std::string profile_id;
  std::string profile_account_id;
  std::string tenant_id;
  std::string workspace_id;
};

}  // namespace kelto::runtime_control
