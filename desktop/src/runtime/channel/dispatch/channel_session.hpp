#pragma once

// What the listeners and their connections use of a session: its stop state,
// the expiry turn of the runtime lane, and the dispatcher's steps. The
// transport sees nothing else of the session or its families.

#include <atomic>
#include <optional>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/protocol/operation.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

class ChannelSession {
 public:
  virtual ~ChannelSession() = default;

  // Set once when the session begins to stop; never cleared.
  [[nodiscard]] virtual std::atomic<bool>& stop_flag() noexcept = 0;
  // While set together with the stop flag, the bootstrap and browser lanes
  // serve the shutdown export.
  [[nodiscard]] virtual const std::atomic<bool>& auxiliary_flag() const noexcept = 0;

  // Ends what timed out in the session's services.
  virtual void expire_timed_out() = 0;

  // Whether the request stays admitted while the shutdown export runs.
  [[nodiscard]] virtual bool admitted_during_shutdown_export(Lane lane, const WireRequest& request) = 0;
  // Nothing when the request is admitted, else the refusal.
  [[nodiscard]] virtual std::optional<WireResponse> admit(const WireRequest& request, Lane lane) = 0;
  // The lane check, admission and the family's handler.
  [[nodiscard]] virtual WireResponse dispatch(WireRequest request, Lane lane, RequestContext context) = 0;
  // The family handler of an admitted operation, for the live_first rows.
  [[nodiscard]] virtual FamilyHandler& handler_of(Operation op) = 0;
};

}  // namespace kelto::runtime_control
