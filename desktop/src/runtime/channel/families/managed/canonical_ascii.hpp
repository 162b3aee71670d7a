#pragma once

// The ASCII canonical JSON text that engine inventories are fingerprinted
// with and that the preparation workers' messages are signed over: members
// sorted by key bytes, no white space, every character from 0x7F on written
// as \uxxxx (surrogate pairs above U+FFFF), and numbers only as non-negative
// integers. It stays apart from the other canonical forms on purpose: a
// signer on the other side reproduces exactly this text, so a change of
// escaping or of number form would break every signature.

#include <string>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::runtime_control::managed::engine_probe {

namespace canonical_detail {

// Values built in code may hold negative integers or bytes that are not
// UTF-8; the sorted writer would let both through.
[[nodiscard]] inline bool representable(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::negative_integer:
    case json::Kind::fractional: return false;
    case json::Kind::string: return utf8::valid(value.as_string());
    case json::Kind::array:
      for (const auto& element : value.as_array()) {
        if (!representable(element)) return false;
      }
      return true;
    case json::Kind::object:
      for (const auto& member : value.as_object()) {
        if (!utf8::valid(member.key) || !representable(member.value)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace canonical_detail

// The text, or "managed_engine_inventory_invalid" for a negative or
// fractional number, text that is not UTF-8 or a key held twice in one
// object (its order would be ambiguous).
[[nodiscard]] inline Result<std::string> canonical_ascii(const json::Value& value) {
  if (!canonical_detail::representable(value)) return fail("managed_engine_inventory_invalid");
  json::SortedWriteOptions options;
  options.escape_from = 0x7F;
  options.allow_fractional = false;
  options.refuse_duplicates = true;
  auto text = json::write_sorted(value, options);
  if (!text) return fail("managed_engine_inventory_invalid");
  return std::move(*text);
}

}  // namespace kelto::runtime_control::managed::engine_probe
