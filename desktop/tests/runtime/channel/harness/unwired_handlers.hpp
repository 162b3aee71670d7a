#pragma once

// A handler registry for tests of admission and dispatch alone: every family
// answers as unwired.

#include "runtime/channel/dispatch/family_handlers.hpp"

namespace kelto::runtime_control::testing {

[[nodiscard]] inline FamilyHandlers unwired_handlers() {
  return FamilyHandlers{
#define KELTO_FAMILY(name) .name = unavailable_family("runtime_control_unavailable"),
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
  };
}

}  // namespace kelto::runtime_control::testing
