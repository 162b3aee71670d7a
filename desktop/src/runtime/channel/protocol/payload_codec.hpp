#pragma once

// The payload reader of an operation, for a family's codec translation unit
// only: it instantiates the record readers of the family's payloads, which is
// what makes reading requests expensive to compile.

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "kelto_core/record.hpp"
#include "runtime/channel/protocol/family_codecs.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control::codec {

template <Operation op>
Status read_payload(json::Value& payload, WireOperation& out) {
  using T = payload_t<op>;
  constexpr Shape shape = shape_of(op);
  const bool positional = payload.is_array();
  if constexpr (shape == Shape::no_payload || shape == Shape::no_fields) {
    static_assert(std::is_same_v<T, NoFields> || std::is_same_v<T, IgnoredMembers>,
                  "an operation without fields holds NoFields (or IgnoredMembers)");
    // The array form of an operation without fields is its tag alone.
    if (positional) {
      if (!payload.as_array().empty()) return fail("json_array_length_invalid");
    } else if (shape == Shape::no_fields && std::is_same_v<T, NoFields> && !payload.as_object().empty()) {
      return fail("json_unknown_key");
    }
    out = WireOperation::of<op>(T{});
  } else {
    static_assert(!std::is_same_v<T, NoFields> && !std::is_same_v<T, IgnoredMembers>,
                  "an operation with fields needs a payload record (or Deferred)");
    static_assert(info(op).guard == Token::none || requires(const T& p) { p.admission_guard(); },
                  "the row names a guard: the payload record must declare admission_guard()");
    T value{};
    if (positional) {
      KELTO_TRY_STATUS(json::Codec<T>::read(payload, value));
    } else {
      value = KELTO_TRY(json::read<T>(payload));
    }
    out = WireOperation::of<op>(std::move(value));
  }
  return ok();
}

template <Family F>
constexpr auto readers_of() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PayloadReader, sizeof...(I)>{&read_payload<kOperationsOf<F>[I]>...};
  }(std::make_index_sequence<kOperationsOf<F>.size()>{});
}

}  // namespace kelto::runtime_control::codec

// Defines the family's entry of family_codecs.hpp; one line in the family's
// payload_codec.cpp, inside namespace kelto::runtime_control.
#define KELTO_FAMILY_PAYLOAD_CODEC(family)                                                  \
  std::span<const PayloadReader> payload_readers(FamilyTag<Family::family>) noexcept {      \
    static constexpr auto kReaders = codec::readers_of<Family::family>();                   \
    return kReaders;                                                                         \
  }
