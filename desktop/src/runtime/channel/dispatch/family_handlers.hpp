#pragma once

// The handler registry: one member per family row, none of which can be left
// out. The composition root fills it with designated initializers, so a
// family row without a registered handler does not compile (a handler that
// answers "unavailable" counts as registered).

#include <cstddef>
#include <memory>

#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/protocol/operation.hpp"

namespace kelto::runtime_control {

// One registered handler. There is no empty slot: it has no default
// constructor and refuses a null pointer literal.
class HandlerSlot {
 public:
  HandlerSlot(std::shared_ptr<FamilyHandler> handler);  // NOLINT: filled from a handler
  HandlerSlot(std::nullptr_t) = delete;
  [[nodiscard]] FamilyHandler& operator*() const noexcept { return *handler_; }
  [[nodiscard]] FamilyHandler* operator->() const noexcept { return handler_.get(); }

 private:
  std::shared_ptr<FamilyHandler> handler_;
};

struct FamilyHandlers {
#define KELTO_FAMILY(name) HandlerSlot name;
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY

  // The handler of a family.
  [[nodiscard]] FamilyHandler& of(Family family) const noexcept;
};

}  // namespace kelto::runtime_control
