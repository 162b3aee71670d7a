#include "runtime/channel/families/managed/canonical_ascii.hpp"

namespace kelto::runtime_control::managed::engine_probe {

namespace {

bool only_unsigned_numbers(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::negative_integer:
    case json::Kind::fractional: return false;
    case json::Kind::array:
      for (const auto& element : value.as_array()) {
        if (!only_unsigned_numbers(element)) return false;
      }
      return true;
    case json::Kind::object:
      for (const auto& member : value.as_object()) {
        if (!only_unsigned_numbers(member.value)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

Result<std::string> canonical_ascii(const json::Value& value) {
  if (!only_unsigned_numbers(value)) return fail(kInventoryInvalid);
  auto written = json::write_sorted(value, {.escape_from = 0x7F, .allow_fractional = false, .refuse_duplicates = true});
  if (!written) return fail(kInventoryInvalid);
  return std::move(*written);
}

}  // namespace kelto::runtime_control::managed::engine_probe
