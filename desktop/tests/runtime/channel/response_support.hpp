#pragma once

// The answer text of a response record as WireResponse::of writes it:
// "kind" first, then the record's members in declared order.

#include <string>

#include "kelto_core/record.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::testing {

template <ResponseRecord R>
std::string answer(const R& record) {
  return json::write(record, {.tag_key = "kind", .tag = R::kind});
}

}  // namespace kelto::runtime_control::testing
