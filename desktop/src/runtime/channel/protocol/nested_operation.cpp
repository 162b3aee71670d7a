#include "runtime/channel/protocol/nested_operation.hpp"

#include <memory>
#include <utility>

#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {

Status NestedOperation::read_json(json::Value& v, NestedOperation& out) {
  auto operation = KELTO_TRY(read_wire_operation(v));
  out.operation = std::make_shared<const WireOperation>(std::move(operation));
  return ok();
}

void NestedOperation::write_json(std::string& out) const {
  if (!operation) {
    out.append("null");
    return;
  }
  write_wire_operation(out, *operation);
}

}  // namespace kelto::runtime_control
