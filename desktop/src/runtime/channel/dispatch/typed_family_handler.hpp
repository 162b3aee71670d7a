#pragma once

// A family handler that receives its operations as its typed call: one
// variant alternative per operation of the family, holding that operation's
// payload record. Include it only in the family's handler translation unit,
// beside the family's payload bindings.

#include <utility>
#include <variant>

#include "runtime/channel/dispatch/family_handler.hpp"

namespace kelto::runtime_control {

// An overload set for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <Family F>
class TypedFamilyHandler : public FamilyHandler {
 public:
  WireResponse serve(WireOperation operation, RequestContext context) final {
    return serve_call(take_call<F>(std::move(operation)), std::move(context));
  }
  std::optional<WireResponse> serve_live(const WireOperation&) override { return std::nullopt; }
  bool admitted_during_shutdown_export(const WireRequest&) override { return false; }

 protected:
  virtual WireResponse serve_call(FamilyCall<F> call, RequestContext context) = 0;
};

}  // namespace kelto::runtime_control
