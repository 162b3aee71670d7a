#pragma once

// Which payload type each operation is read into. Every family declares the
// payload records of its operations and specialises PayloadType for them; an
// operation whose family has not declared its payload keeps the buffered
// payload as a generic value (Deferred) until that family's reader exists.

#include <string>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "runtime/control/protocol/operation.hpp"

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

template <Operation op>
struct PayloadType {
  using type = Deferred;
};

template <Operation op>
using payload_t = typename PayloadType<op>::type;

}  // namespace kelto::runtime_control
