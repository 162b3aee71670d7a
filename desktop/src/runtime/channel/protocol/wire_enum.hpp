#pragma once

// An enumeration as the control channel reads it: its name as a string, or a
// one-member object whose key is the name and whose value is null or an
// empty object. Numbers are never names.

#include <string>

#include "kelto_core/record.hpp"

namespace kelto::runtime_control {

template <class E>
  requires json::Enumeration<E>
struct WireEnum {
  E value{};

  static Status read_json(json::Value& v, WireEnum& out) {
    if (v.is_object() && v.as_object().size() == 1) {
      auto& member = v.as_object()[0];
      if (member.value.is_object() && member.value.as_object().empty()) member.value = nullptr;
    }
    return json::Codec<E>::read(v, out.value);
  }
  void write_json(std::string& out) const { json::Codec<E>::write(out, value); }

  friend bool operator==(const WireEnum&, const WireEnum&) = default;
};

}  // namespace kelto::runtime_control
