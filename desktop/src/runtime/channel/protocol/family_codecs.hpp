#pragma once

// Where the request reader finds each family's payload readers. Every family
// defines its entry in its own translation unit (families/<family>/
// payload_codec.cpp, through KELTO_FAMILY_PAYLOAD_CODEC), so the readers of
// all operations are never instantiated in one file, and this layer names no
// family's records. A family row without that file fails to link.

#include <span>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/protocol/operation.hpp"

namespace kelto::runtime_control {

class WireOperation;

// Reads the payload of one operation (the members beside "operation", or the
// elements after it in the array form) into `out`.
using PayloadReader = Status (*)(json::Value& payload, WireOperation& out);

template <Family F>
struct FamilyTag {};

// One reader per operation of the family, in row order.
#define KELTO_FAMILY(name) std::span<const PayloadReader> payload_readers(FamilyTag<Family::name>) noexcept;
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY

}  // namespace kelto::runtime_control
