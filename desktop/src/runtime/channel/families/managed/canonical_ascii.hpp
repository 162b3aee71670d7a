#pragma once

// The canonical ASCII JSON text that worker authority messages are signed
// over and engine inventories are digested over: object members sorted by
// the bytes of their keys, no white space, every character from U+007F up
// written as a lower-case \u escape (surrogate pairs above U+FFFF), and only
// non-negative integers as numbers. It stays apart from the other two
// canonical forms of the desktop, which escape from U+0080 and accept
// negative or fractional numbers.

#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control::managed::engine_probe {

inline constexpr std::string_view kInventoryInvalid = "managed_engine_inventory_invalid";

// Fails with "managed_engine_inventory_invalid" on a negative or fractional
// number, or on an object holding one key twice.
[[nodiscard]] Result<std::string> canonical_ascii(const json::Value& value);

}  // namespace kelto::runtime_control::managed::engine_probe
