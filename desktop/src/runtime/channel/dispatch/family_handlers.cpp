#include "runtime/channel/dispatch/family_handlers.hpp"

#include <array>
#include <cstdlib>

namespace kelto::runtime_control {

namespace {

constexpr std::array<HandlerSlot FamilyHandlers::*, kFamilyCount> kSlots = {
#define KELTO_FAMILY(name) &FamilyHandlers::name,
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
};

}  // namespace

HandlerSlot::HandlerSlot(std::shared_ptr<FamilyHandler> handler) : handler_(std::move(handler)) {
  // A composition root that passed an empty pointer has a fault no request
  // could survive; stop at the start rather than at the first request.
  if (!handler_) std::abort();
}

FamilyHandler& FamilyHandlers::of(Family family) const noexcept {
  return *(this->*kSlots[static_cast<std::size_t>(family)]);
}

}  // namespace kelto::runtime_control
