#pragma once

// Which payload type each operation is read into. Every family declares the
// payload records of its operations and binds each of its operations to one
// (an operation whose fields its family reads later keeps the buffered
// payload as a generic value, Deferred).

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "runtime/channel/protocol/operation.hpp"

namespace kelto::runtime_control {

// The empty record: any member makes the request unreadable.
struct NoFields {
  static constexpr auto keys = json::keys();
};

// The buffered payload of an operation whose fields are read by its family
// later; any object or array is taken as it stands.
struct Deferred {
  json::Value payload;

  static Status read_json(json::Value& v, Deferred& out) {
    if (!v.is_object() && !v.is_array()) return fail("json_type_invalid");
    out.payload = std::move(v);
    return ok();
  }
  void write_json(std::string& out) const { json::write_to(out, payload); }
};

// The members beside "operation" are passed over as for an operation
// without payload, though the operation is listed as taking no fields.
struct IgnoredMembers {
  static constexpr auto keys = json::keys();
};

// Declared only: every family binds each of its operations in its own
// families/<family>/payloads.hpp, which the family's codec and handler
// include, so naming payload_t of an operation whose binding is not in sight
// fails to compile instead of meaning another type.
template <Operation op>
struct PayloadType;

template <Operation op>
using payload_t = typename PayloadType<op>::type;

// Binds an operation to its payload type; used inside namespace
// kelto::runtime_control.
#define KELTO_CONTROL_PAYLOAD(op, T)  \
  template <>                         \
  struct PayloadType<Operation::op> { \
    using type = T;                   \
  };

// One operation with its payload, as a family handler receives it.
template <Operation op>
struct Call {
  static constexpr Operation operation = op;
  payload_t<op> payload;
};

namespace detail {
template <Family F, std::size_t... I>
auto family_call(std::index_sequence<I...>) -> std::variant<Call<kOperationsOf<F>[I]>...>;
}  // namespace detail

// Every operation of a family as one variant, one alternative per operation
// in row order; a handler visits it with an overload for each, so an
// operation left out does not compile.
template <Family F>
using FamilyCall = decltype(detail::family_call<F>(std::make_index_sequence<kOperationsOf<F>.size()>{}));

}  // namespace kelto::runtime_control
