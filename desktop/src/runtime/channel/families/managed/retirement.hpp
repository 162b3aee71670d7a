#pragma once

// An instance's life in the table ends in two stages: its receipt is first
// marked as going away (no new authority or preparation work is granted to
// it while its process may still run), then every record kept under it is
// removed once the instance is gone or replaced. Both run under the services
// lock and never fail.

#include <string_view>

#include "runtime/channel/families/managed/catalog.hpp"

namespace kelto::runtime_control::managed {
class SystemOneActor;
}

namespace kelto::runtime_control::managed::dispatch {

// Marks the receipt's worker authority retiring and puts every preparation
// of that worker into the retiring phase.
void begin_managed_retirement(ManagedServices& services, std::string_view receipt);

// Hands the dead engine's system-one jobs their threads for a later join and
// removes the receipt's reservation, authority (its token wiped), prepared
// launch, worker identity, and the preparations of that worker with their
// promotion samples; a removed preparation's candidate is dropped (streams
// closed, log drain joined, lease released) without being signalled.
void retire_managed_receipt(ManagedServices& services, SystemOneActor& system_one, std::string_view receipt);

}  // namespace kelto::runtime_control::managed::dispatch
