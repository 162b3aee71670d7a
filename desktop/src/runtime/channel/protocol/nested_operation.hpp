#pragma once

// A complete operation carried under the payload key "request" of another
// operation: its own "operation" member and that operation's payload, read
// by the same rules as the top level but without the two credential keys.
// Held by pointer so the records that carry it stay small.

#include <memory>
#include <string>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control {

class WireOperation;

struct NestedOperation {
  std::shared_ptr<const WireOperation> operation;

  static Status read_json(json::Value& v, NestedOperation& out);
  void write_json(std::string& out) const;
};

}  // namespace kelto::runtime_control
