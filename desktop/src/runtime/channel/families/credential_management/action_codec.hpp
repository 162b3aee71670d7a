#pragma once

// The reader and writer of each management action, instantiated a third of
// the actions per translation unit (action_codec_N.cpp): sixty-two record
// readers in one unit took the compiler close to half a minute. Only the
// family's codec units include this header.

#include <array>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kelto_core/record.hpp"
#include "runtime/channel/families/credential_management/requests.hpp"

namespace kelto::runtime_control::management {

using ActionReader = Status (*)(json::Value&, ManagementRequest&);
using ActionWriter = void (*)(std::string&, const ManagementRequest&);

struct ActionCodec {
  ActionReader read;
  ActionWriter write;
};

// Where the actions are cut into the three units.
inline constexpr std::size_t kFirstCut = 21;
inline constexpr std::size_t kSecondCut = 42;

extern const std::array<ActionCodec, kFirstCut> kActionCodecs0;
extern const std::array<ActionCodec, kSecondCut - kFirstCut> kActionCodecs1;
extern const std::array<ActionCodec, kActionCount - kSecondCut> kActionCodecs2;

namespace detail {

// The record whose keys an action reads: the shape it derives from when all
// its keys are that shape's (it adds only its tag), else the action itself.
// Reading and writing through the shape gives the actions of one shape one
// reader and one writer.
template <class A>
constexpr bool keys_all_of_one_base() {
  using Keys = std::remove_cvref_t<decltype(A::keys)>;
  if constexpr (std::tuple_size_v<Keys> == 0) {
    return false;
  } else {
    using R = typename std::tuple_element_t<0, Keys>::record_type;
    return std::is_base_of_v<R, A> && []<std::size_t... I>(std::index_sequence<I...>) {
      return (std::is_same_v<typename std::tuple_element_t<I, Keys>::record_type, R> && ...);
    }(std::make_index_sequence<std::tuple_size_v<Keys>>{});
  }
}

template <class A>
struct KeyOwner {
  using type = A;
};
template <class A>
  requires(keys_all_of_one_base<A>())
struct KeyOwner<A> {
  using type = typename std::tuple_element_t<0, std::remove_cvref_t<decltype(A::keys)>>::record_type;
};

template <std::size_t I>
Status read_action(json::Value& v, ManagementRequest& out) {
  using A = std::variant_alternative_t<I, ManagementRequest>;
  A action{};
  typename KeyOwner<A>::type& record = action;
  if (v.is_object()) {
    KELTO_TRY_STATUS(json::detail::read_record_object(v, record, json::tag_key<ManagementRequest>));
  } else {
    KELTO_TRY_STATUS(json::detail::read_record_positional(v.as_array(), 1, record));
  }
  out.template emplace<I>(std::move(action));
  return ok();
}

template <std::size_t I>
void write_action(std::string& out, const ManagementRequest& request) {
  using A = std::variant_alternative_t<I, ManagementRequest>;
  const typename KeyOwner<A>::type& record = std::get<I>(request);
  json::detail::write_record(out, record, {.tag_key = json::tag_key<ManagementRequest>, .tag = A::tag});
}

template <std::size_t First, std::size_t Last>
constexpr auto action_codecs() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<ActionCodec, sizeof...(I)>{ActionCodec{&read_action<First + I>, &write_action<First + I>}...};
  }(std::make_index_sequence<Last - First>{});
}

}  // namespace detail

// The reader and writer of the action at `index` (below kActionCount).
inline const ActionCodec& action_codec(std::size_t index) {
  if (index < kFirstCut) return kActionCodecs0[index];
  if (index < kSecondCut) return kActionCodecs1[index - kFirstCut];
  return kActionCodecs2[index - kSecondCut];
}

}  // namespace kelto::runtime_control::management
