#pragma once

// Which payload type each operation is read into. Every family declares the
// payload records of its operations and specialises PayloadType for them; an
// operation whose family has not declared its payload keeps the buffered
// payload as a generic value (Deferred) until that family's reader exists.

#include <cstddef>
#include <string>
#include <type_traits>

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

// Operations without payload fields hold NoFields; the others keep their
// buffered payload until a family specialises this for them.
template <Operation op>
struct PayloadType {
  using type = std::conditional_t<shape_of(op) == Shape::no_payload || shape_of(op) == Shape::no_fields,
                                  NoFields, Deferred>;
};

template <Operation op>
using payload_t = typename PayloadType<op>::type;

// Binds an operation to its payload type; used inside namespace
// kelto::runtime_control.
#define KELTO_CONTROL_PAYLOAD(op, T)  \
  template <>                         \
  struct PayloadType<Operation::op> { \
    using type = T;                   \
  };

}  // namespace kelto::runtime_control
