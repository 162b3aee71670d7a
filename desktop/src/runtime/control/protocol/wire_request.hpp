#pragma once

// The request envelope of the runtime control channel: the lane's bearer
// token, the runtime session identifier and one operation with its payload,
// all members of one JSON object.

#include <any>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/control/protocol/operation.hpp"
#include "runtime/control/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// One operation and its payload, read into payload_t<op> for its operation
// (no payload and NoFields operations hold NoFields).
class WireOperation {
 public:
  WireOperation() = default;
  template <class T>
  WireOperation(Operation op, T payload) : op_(op), payload_(std::move(payload)) {}

  [[nodiscard]] Operation op() const noexcept { return op_; }

  // The payload when it is of type T, else null.
  template <class T>
  [[nodiscard]] const T* payload() const noexcept {
    return std::any_cast<T>(&payload_);
  }
  template <class T>
  [[nodiscard]] T* payload_mut() noexcept {
    return std::any_cast<T>(&payload_);
  }

 private:
  Operation op_ = Operation::private_inference_broker;
  std::any payload_;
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

}  // namespace kelto::runtime_control
