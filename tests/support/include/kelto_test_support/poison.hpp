#pragma once

// Leaves a guarded value poisoned, as a holder that ended by an uncaught
// failure would; the caller checks `slot.poisoned()`.

#include <stdexcept>

namespace kelto::testing {

template <class Slot>
void poison(Slot& slot) {
  try {
    auto held = slot.lock("poisoned");
    if (held) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace kelto::testing
