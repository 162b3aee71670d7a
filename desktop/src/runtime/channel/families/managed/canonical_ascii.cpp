#include "runtime/channel/families/managed/canonical_ascii.hpp"

#include "kelto_core/utf8.hpp"

namespace kelto::runtime_control::managed {

namespace {

// What the sorted writer would accept but this form refuses: negative
// numbers and text that is not UTF-8 (the writer passes such bytes through).
bool writable(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::negative_integer: return false;
    case json::Kind::string: return utf8::valid(value.as_string());
    case json::Kind::array:
      for (const auto& element : value.as_array()) {
        if (!writable(element)) return false;
      }
      return true;
    case json::Kind::object:
      for (const auto& member : value.as_object()) {
        if (!utf8::valid(member.key) || !writable(member.value)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

Result<std::string> canonical_ascii(const json::Value& value) {
  if (!writable(value)) return fail("managed_engine_inventory_invalid");
  auto written = json::write_sorted(value, {.escape_from = 0x7F, .allow_fractional = false, .refuse_duplicates = true});
  if (!written) return fail("managed_engine_inventory_invalid");
  return std::move(*written);
}

}  // namespace kelto::runtime_control::managed
