#pragma once

// Surface and connector-widget transports bound to their owner: to the one
// presentation that was attached, to a runtime session that still runs, to
// an agent task view that is still admitted, or to a connector-widget host
// that is still the current one. Each wrapper holds the session weakly, so a
// transport a presenter keeps never keeps a stopped session alive. When the
// owner goes away while a request is in flight, the host's answer is
// discarded and the caller learns that the dispatch's outcome is unknown (a
// reason code ending in "_dispatch_unknown").

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/channel/bridge/browser_surface.hpp"

namespace kelto::runtime_control {

struct BridgeInner;

namespace browser_owner_transport {

// Bound to one presentation: attach is refused, requests for another
// presentation are refused, and everything but detach needs a live session
// before and after it is sent.
[[nodiscard]] SurfaceTransport finite_surface(SurfaceTransport inner, std::string presentation_id,
                                              std::weak_ptr<BridgeInner> bridge);

// Bound to a task view's surface admission: everything but detach needs the
// admission before it is sent; an admission lost while a request was in
// flight retires the view with a detach.
[[nodiscard]] SurfaceTransport admitted_task_surface_transport(AdmissionCheck admitted,
                                                               SurfaceTransport inner);

// Every request goes to the session's task view route.
[[nodiscard]] SurfaceTransport task_route(std::weak_ptr<BridgeInner> bridge);

// A connector-widget surface transport for one key (its presentation).
using WidgetSurfaceFactory = std::function<Result<SurfaceTransport>(std::string_view key)>;

struct OwnedWidgetTransports {
  WidgetTransport requests;
  WidgetSurfaceFactory surfaces;
};

// The two transports of one connector-widget host, bound to its owner, its
// session (`session_ended` is set once that widget session ended), the
// profile host and the host's generation.
[[nodiscard]] OwnedWidgetTransports connector_widget_owned(
    WidgetHostOwner owner, std::weak_ptr<BridgeInner> bridge,
    std::shared_ptr<const std::atomic<bool>> session_ended, std::shared_ptr<ProfileHostHandle> host,
    std::uint64_t generation, WidgetTransport transport);

}  // namespace browser_owner_transport
}  // namespace kelto::runtime_control
