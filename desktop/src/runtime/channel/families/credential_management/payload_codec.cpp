// The payload readers of the credential management family, instantiated here and in no
// other translation unit.
#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

namespace {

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

using ActionReader = Status (*)(json::Value&, ManagementRequest&);

constexpr auto kReaders = []<std::size_t... I>(std::index_sequence<I...>) {
  return std::array<ActionReader, sizeof...(I)>{&read_action<I>...};
}(std::make_index_sequence<management::kActionCount>{});

}  // namespace

KELTO_FAMILY_PAYLOAD_CODEC(credential_management)

}  // namespace kelto::runtime_control

namespace kelto::json {

Status Codec<runtime_control::ManagementRequest>::read(Value& v, runtime_control::ManagementRequest& out) {
  using runtime_control::management::kActions;
  auto tag = tag_of(v, tag_key<runtime_control::ManagementRequest>);
  if (!tag) return fail(tag.error());
  // The index is found before reading, which moves the tag's text out.
  const auto* at = std::find(kActions.begin(), kActions.end(), *tag);
  if (at == kActions.end()) return fail("json_unknown_variant");
  return runtime_control::kReaders[static_cast<std::size_t>(at - kActions.begin())](v, out);
}

void Codec<runtime_control::ManagementRequest>::write(std::string& out,
                                                      const runtime_control::ManagementRequest& request) {
  std::visit(
      [&](const auto& action) {
        using A = std::remove_cvref_t<decltype(action)>;
        const typename runtime_control::KeyOwner<A>::type& record = action;
        detail::write_record(out, record, {.tag_key = tag_key<runtime_control::ManagementRequest>, .tag = A::tag});
      },
      request);
}

}  // namespace kelto::json
