#pragma once

// The request envelope of the runtime control channel: the lane's bearer
// token, the runtime session identifier and one operation with its payload,
// all members of one JSON object.

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/protocol/operation.hpp"
#include "runtime/channel/protocol/payload_type.hpp"

namespace kelto::runtime_control {

// One operation and its payload, read into payload_t<op> for its operation
// by that operation's family codec. The payload is held behind a small box so
// that this header needs no family's records; a family takes it back out as
// its typed call (take_call), whose type matches by construction.
class WireOperation {
 public:
  WireOperation() = default;

  template <Operation op>
  [[nodiscard]] static WireOperation of(payload_t<op> payload) {
    WireOperation operation;
    operation.op_ = op;
    if constexpr (requires(const payload_t<op>& p) { p.admission_guard(); }) {
      operation.guard_passes_ = payload.admission_guard();
    }
    operation.payload_ = std::make_unique<Held<payload_t<op>>>(std::move(payload));
    return operation;
  }

  WireOperation(WireOperation&&) noexcept = default;
  WireOperation& operator=(WireOperation&&) noexcept = default;
  WireOperation(const WireOperation& other)
      : op_(other.op_), payload_(other.payload_ ? other.payload_->clone() : nullptr),
        guard_passes_(other.guard_passes_) {}
  WireOperation& operator=(const WireOperation& other) {
    if (this != &other) *this = WireOperation(other);
    return *this;
  }
  ~WireOperation() = default;

  [[nodiscard]] Operation op() const noexcept { return op_; }
  // Whether the payload's admission guard passed (see the guard column of
  // the operation rows); false for a payload without one.
  [[nodiscard]] bool guard_passes() const noexcept { return guard_passes_; }

  // The payload when it is of type T, else null (tests and records that
  // look into a carried operation).
  template <class T>
  [[nodiscard]] const T* payload() const noexcept {
    const auto* held = dynamic_cast<const Held<T>*>(payload_.get());
    return held != nullptr ? &held->value : nullptr;
  }
  template <class T>
  [[nodiscard]] T* payload_mut() noexcept {
    auto* held = dynamic_cast<Held<T>*>(payload_.get());
    return held != nullptr ? &held->value : nullptr;
  }

  // The payload of operation `op`, moved out; op() must be `op`, which the
  // family handler's routing guarantees.
  template <Operation op>
  [[nodiscard]] payload_t<op> take() && {
    return std::move(static_cast<Held<payload_t<op>>&>(*payload_).value);
  }

  // Appends the payload as its record writes it (nothing without one).
  void write_payload(std::string& out) const {
    if (payload_) payload_->write(out);
  }

 private:
  struct Box {
    virtual ~Box() = default;
    virtual void write(std::string& out) const = 0;
    [[nodiscard]] virtual std::unique_ptr<Box> clone() const = 0;
  };
  template <class T>
  struct Held final : Box {
    explicit Held(T v) : value(std::move(v)) {}
    void write(std::string& out) const override { json::write_to(out, value); }
    [[nodiscard]] std::unique_ptr<Box> clone() const override { return std::make_unique<Held>(value); }
    T value;
  };

  Operation op_ = Operation::private_inference_broker;
  std::unique_ptr<Box> payload_;
  bool guard_passes_ = false;
};

// The typed call of a family for an operation of that family.
template <Family F>
[[nodiscard]] FamilyCall<F> take_call(WireOperation operation) {
  using Taker = FamilyCall<F> (*)(WireOperation&&);
  static constexpr auto kTakers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Taker, sizeof...(I)>{+[](WireOperation&& w) -> FamilyCall<F> {
      constexpr Operation op = kOperationsOf<F>[I];
      return Call<op>{std::move(w).template take<op>()};
    }...};
  }(std::make_index_sequence<kOperationsOf<F>.size()>{});
  constexpr auto& ops = kOperationsOf<F>;
  const auto* at = std::lower_bound(ops.begin(), ops.end(), operation.op());
  return kTakers[static_cast<std::size_t>(at - ops.begin())](std::move(operation));
}

struct WireRequest {
  SecretString auth_token;
  std::string session_id;
  WireOperation operation;
};

// Reads one request object. Any failure is the single verdict
// "runtime_control_request_invalid"; which key or value failed is never
// reported, and the bytes of the parsed request are wiped.
[[nodiscard]] Result<WireRequest> read_wire_request(std::string_view bytes);

// The operation a request object names, even when the rest of it does not
// read; nothing when it names none. Parsed bytes are wiped.
[[nodiscard]] std::optional<Operation> named_operation(std::string_view bytes);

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
