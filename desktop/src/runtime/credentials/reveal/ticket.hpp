#pragma once

// A prepared reveal of a saved password: reserved in the broker's state
// under a one-time handle for a minute, taken by the reveal command, then
// carried through the device-owner prompt to the reveal alert. The flag is
// shared by the ticket, the broker's registry of management requests, the
// authorization and the alert, so any of them can stop the rest.

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/credentials/device_auth/device_auth.hpp"

namespace kelto::credentials::reveal {

inline constexpr std::size_t kMaxLiveTickets = 16;
inline constexpr std::chrono::seconds kTicketLifetime{60};

class PreparedProtectedAction;

struct ProtectedActionTicket {
  DeviceActionRequest request;
  std::chrono::steady_clock::time_point expires_at;
  DeviceAuthCancel cancelled;
};

}  // namespace kelto::credentials::reveal
