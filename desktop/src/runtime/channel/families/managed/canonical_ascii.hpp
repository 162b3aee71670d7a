#pragma once

// The canonical JSON text that preparation workers and the system-one engine
// sign: members sorted by the bytes of their keys, no white space, pure ASCII
// (every character from 0x7F up written as a \u escape with lower-case
// digits, surrogate pairs above U+FFFF), and only non-negative integers as
// numbers. It is one of three canonical forms in the desktop; the others
// escape from 0x80 and allow fractions, so they are not interchangeable.

#include <string>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control::managed {

// Fails with "managed_engine_inventory_invalid" for a value the form cannot
// write: a negative or fractional number, text that is not UTF-8, or an
// object holding a key twice (which member a reader sees would be unclear).
[[nodiscard]] Result<std::string> canonical_ascii(const json::Value& value);

}  // namespace kelto::runtime_control::managed
