#pragma once

// The request envelope of the runtime control channel: the lane's bearer
// token, the runtime session identifier and one operation with its payload,
// all members of one JSON object.

#include <any>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/operation.hpp"
#include "runtime/channel/protocol/payload_type.hpp"
// Every PayloadType specialisation, so that payload_t<op> names the same
// type wherever a payload is taken out of an operation.
#include "runtime/channel/protocol/payloads.hpp"

namespace kelto::runtime_control {

// One operation and its payload, read into payload_t<op> for its operation
// (no payload and NoFields operations hold NoFields).
class WireOperation {
 public:
  WireOperation() = default;
  template <class T>
  WireOperation(Operation op, T payload) : op_(op) {
    if constexpr (requires(const T& t) { t.admission_guard(); }) guard_passes_ = payload.admission_guard();
    payload_ = std::move(payload);
  }

  [[nodiscard]] Operation op() const noexcept { return op_; }
  // Whether the payload's admission guard passed (see the guard column of
  // the operation rows); false for a payload without one.
  [[nodiscard]] bool guard_passes() const noexcept { return guard_passes_; }

  // The payload when it is of type T, else null.
  template <class T>
  [[nodiscard]] const T* payload() const noexcept {
    return std::any_cast<T>(&payload_);
  }
  template <class T>
  [[nodiscard]] T* payload_mut() noexcept {
    return std::any_cast<T>(&payload_);
  }
  // The payload whatever its type, for code that dispatches on op() itself.
  [[nodiscard]] const std::any& any() const noexcept { return payload_; }

 private:
  Operation op_ = Operation::private_inference_broker;
  std::any payload_;
  bool guard_passes_ = false;
};

struct WireRequest {
  SecretString auth_token;
  std::string session_id;
  WireOperation operation;
};

// Reads one request object. Any failure is the single verdict
// "runtime_control_request_invalid"; which key or value failed is never
// reported, and the bytes of the parsed request are wiped.
[[nodiscard]] Result<WireRequest> read_wire_request(std::string_view bytes);

// Reads one operation without credential keys, as it stands nested under
// "request": an object with its "operation" member beside the payload, or an
// array whose first element is the operation and whose further elements are
// the payload's fields in declared order. Consumes the value; the failure is
// a json_* code that names neither key nor value.
[[nodiscard]] Result<WireOperation> read_wire_operation(json::Value& value);

// Writes an operation in its object form: "operation" with its name first,
// then the payload's members in declared order (a payload still held as the
// array it arrived in is written in the array form).
void write_wire_operation(std::string& out, const WireOperation& operation);

}  // namespace kelto::runtime_control
