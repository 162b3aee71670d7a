#pragma once

// What the broker's enrollment operations share with the rest of the
// broker: how a destination is shown in the entry window, and closing every
// pending native ticket at once (the session ending, shut-down,
// invalidation).

#include <chrono>
#include <cstddef>
#include <string>

#include "runtime/credentials/types/destination.hpp"

namespace kelto::credentials {
struct BrokerState;
}  // namespace kelto::credentials

namespace kelto::credentials::enrollment {

inline constexpr std::size_t kMaxLiveTickets = 16;
inline constexpr std::chrono::seconds kTicketLifetime{900};

// The first line of the entry window's explanation for a destination.
[[nodiscard]] std::string presentation(const Destination& destination);

// Sets the flag of every enrollment and protected-action ticket, so that
// their windows close, and empties both tables. Called with the state lock
// held.
void cancel_enrollments(BrokerState& state);

}  // namespace kelto::credentials::enrollment
