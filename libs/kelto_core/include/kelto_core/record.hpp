#pragma once

// Records: a record type declares its keys once, in order, with their types
// and presence, and this one reader and writer apply the rules every channel
// shares:
//
//  1. A record is a JSON object; keys compare byte for byte.
//  2. A key the record does not list fails (unless the record ignores
//     unknown keys: `static constexpr bool ignore_unknown_keys = true;`).
//  3. A key given twice in one object fails, even with equal values.
//  4. A required key that is absent fails.
//  5. Nullable keys (std::optional members): absent or null mean none.
//     Defaulted keys: absent keeps the member's initial value; null fails.
//  6. Integers must be written as integers (no fraction, no exponent) and fit
//     the member's type; strings, bools, lists and maps must have their type.
//  7. Enumerations are "name" or {"name": null}; an enumeration may also
//     take {"name": {}} (see `json_enum_accepts_empty_object` below) and
//     its index as an integer (`json_enum_accepts_index`).
//  8. A record standing as a key's value or a list element may be an array of
//     its values in key order, ending early only where every left-out key is
//     optional; a record at the top level is an object unless it admits its
//     array form there too (`static constexpr auto top_level =
//     TopLevel::object_or_array;`). A record may narrow the array form
//     (`static constexpr auto positional = Positional::...;`).
//  9. The first failure stops reading; nothing of the partial record
//     survives, and secret members wipe their bytes.
//
// Failures are reason codes without the key or value that failed, so they can
// never leak request content: "json_type_invalid", "json_unknown_key",
// "json_duplicate_key", "json_missing_key", "json_number_out_of_range",
// "json_unknown_variant", "json_array_length_invalid".
//
//   struct Rule {
//     std::string host;
//     std::uint16_t port{};
//     Decision decision{};
//     bool private_address = false;
//     static constexpr auto keys = kelto::json::keys(
//         kelto::json::required("host", &Rule::host),
//         kelto::json::required("port", &Rule::port),
//         kelto::json::required("decision", &Rule::decision),
//         kelto::json::defaulted("private_address", &Rule::private_address));
//   };
//
// Tagged unions are std::variant<A, B, ...> with `tag_key<V>` specialised to
// the tag member's name and `static constexpr std::string_view tag` in every
// alternative; the tag may stand anywhere in the object, or first in the
// array form. A single record is written in that tagged form with
// `write(record, WriteOptions{.tag_key = ..., .tag = ...})`.
//
// Untagged unions are std::variant<A, B, ...> with `untagged<V>` specialised
// to true: each alternative is tried in order on the value, without
// consuming it, and the first that reads is the result; when none reads the
// failure is "json_type_invalid" and does not say which attempt failed why.
// Written as the alternative alone.
//
// Keys shared with another record: a record may name one member, itself a
// record, whose keys stand beside its own in the same object
// (`static constexpr auto beside = &Action::binding;`). Its own keys are read
// first and every other entry is set aside untouched; after its own required
// keys are checked, the member record takes its keys from the set-aside
// entries (duplicates and missing keys refused as usual), and the first entry
// still left is refused as unknown. Such a record has no array form; it is
// written with the member record's keys after its own, in one object.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::json {

// ---------------------------------------------------------------- declarations

enum class Presence : std::uint8_t { required, nullable, defaulted };

// How a member is written when it holds nothing.
enum class Emit : std::uint8_t {
  always,            // written; an empty optional is written as null
  omit_when_absent,  // an empty optional is left out
  omit_when_empty,   // an empty list or map is left out
  // A value equal to the member's initial value in a default-built record is
  // left out (a count of 1, a standard profile); scalar members only.
  omit_when_initial,
};

template <class R, class T>
struct Field {
  using record_type = R;
  using value_type = T;
  std::string_view name;
  T R::*member;
  Presence presence;
  Emit emit;
};

template <class R, class T>
constexpr Field<R, T> required(std::string_view name, T R::*member, Emit emit = Emit::always) {
  return {name, member, Presence::required, emit};
}

template <class R, class T>
constexpr Field<R, std::optional<T>> nullable(std::string_view name, std::optional<T> R::*member,
                                              Emit emit = Emit::always) {
  return {name, member, Presence::nullable, emit};
}

template <class R, class T>
constexpr Field<R, T> defaulted(std::string_view name, T R::*member, Emit emit = Emit::always) {
  return {name, member, Presence::defaulted, emit};
}

template <class... F>
constexpr std::tuple<F...> keys(F... fields) {
  return std::tuple<F...>{fields...};
}

// The keys of a record that derives from another record: the base's keys,
// then its own.
template <class... B, class... F>
constexpr std::tuple<B..., F...> extend(const std::tuple<B...>& base, F... fields) {
  return std::tuple_cat(base, std::tuple<F...>{fields...});
}

// Specialise with the names of an enumeration, in the order of its values
// (the enumerators must be 0, 1, 2, ...).
template <class E>
inline constexpr auto enum_names = std::array<std::string_view, 0>{};

template <class E>
concept Enumeration = std::is_enum_v<E> && (std::tuple_size_v<std::remove_cvref_t<decltype(enum_names<E>)>> > 0);

template <class E>
  requires Enumeration<E>
constexpr std::string_view enum_name(E value) {
  return std::string_view(enum_names<E>[static_cast<std::size_t>(value)]);
}

template <class T>
concept Record = requires { T::keys; };

// Whether a record at the top level may also be given in its array form.
enum class TopLevel : std::uint8_t {
  object,           // the default
  object_or_array,  // the array form by the record's positional rule
};

// Set to true for a std::variant read as an untagged choice.
template <class V>
inline constexpr bool untagged = false;

// Where a record stands as a key's value or a list element, whether it may
// also be given as an array of its values in key order (rule 8).
// The web user interface's readers hold their records to exact_length unless
// a record's owner allows trailing optional fields to be left out.
enum class Positional : std::uint8_t {
  optional_tail,  // the default: it may end early where every left-out key is optional
  exact_length,   // it lists every key; any other length is "json_array_length_invalid"
  every_key,      // it lists every key; a shorter one misses keys ("json_missing_key")
  refused,        // object only: an array is "json_type_invalid"
};

// How a record is written.
struct WriteOptions {
  // The tagged form: a first member `tag_key` holding the text `tag`, then
  // the record's own members. Empty: the record's members alone.
  std::string_view tag_key{};
  std::string_view tag{};
};

// The name of the tag member of a tagged union.
template <class V>
inline constexpr std::string_view tag_key{};

template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class V>
concept TaggedUnion = is_variant<V>::value && !tag_key<V>.empty();

template <class V>
concept UntaggedUnion = is_variant<V>::value && untagged<V>;

// An enumeration opts into the object form {"name": {}} beside {"name": null}
// through a function found by argument-dependent lookup in its namespace:
//   constexpr bool json_enum_accepts_empty_object(auto) { return true; }
// covers every enumeration of that namespace (the project's vocabularies
// that allow it declare it once, in the header their enumerations share).
template <class E>
constexpr bool enum_accepts_empty_object() {
  if constexpr (requires {
                  { json_enum_accepts_empty_object(E{}) } -> std::convertible_to<bool>;
                }) {
    return json_enum_accepts_empty_object(E{});
  } else {
    return false;
  }
}

// Likewise an enumeration opts into being read from its index (0 upwards in
// the order of `enum_names`; any other integer is an unknown variant):
//   constexpr bool json_enum_accepts_index(MyEnum) { return true; }
template <class E>
constexpr bool enum_accepts_index() {
  if constexpr (requires {
                  { json_enum_accepts_index(E{}) } -> std::convertible_to<bool>;
                }) {
    return json_enum_accepts_index(E{});
  } else {
    return false;
  }
}

// A type that reads and writes itself: `static Status read_json(Value&, T&)`
// and `void write_json(std::string&) const`.
template <class T>
concept SelfCoded = requires(Value& v, T& t, const T& ct, std::string& out) {
  { T::read_json(v, t) } -> std::same_as<Status>;
  ct.write_json(out);
};

namespace detail {

[[nodiscard]] inline std::unexpected<Reason> type_invalid() { return fail("json_type_invalid"); }

template <class R>
constexpr bool ignores_unknown_keys() {
  if constexpr (requires { R::ignore_unknown_keys; }) {
    return R::ignore_unknown_keys;
  } else {
    return false;
  }
}

template <class R>
constexpr bool has_beside() {
  return requires { R::beside; };
}

template <class R>
constexpr Positional positional_form() {
  static_assert(!requires { R::exact_positional; },
                "declare `static constexpr auto positional = json::Positional::exact_length;`");
  if constexpr (has_beside<R>()) {
    static_assert(!requires { R::positional; }, "a record sharing its keys has no array form");
    return Positional::refused;
  } else if constexpr (requires { R::positional; }) {
    return R::positional;
  } else {
    return Positional::optional_tail;
  }
}

template <class R>
constexpr TopLevel top_level_form() {
  if constexpr (requires { R::top_level; }) {
    return R::top_level;
  } else {
    return TopLevel::object;
  }
}

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(R::keys)>>;
}

template <class R>
constexpr auto field_names() {
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.name...}; },
      R::keys);
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

}  // namespace detail

// ---------------------------------------------------------------- codecs

template <class T>
struct Codec;

template <>
struct Codec<std::string> {
  static Status read(Value& v, std::string& out) {
    if (!v.is_string()) return detail::type_invalid();
    out = std::move(v.as_string());
    return ok();
  }
  static void write(std::string& out, const std::string& s) { append_string(out, s); }
};

template <>
struct Codec<std::string_view> {  // write-only: fixed vocabularies
  static void write(std::string& out, std::string_view s) { append_string(out, s); }
};

template <>
struct Codec<SecretString> {
  static Status read(Value& v, SecretString& out) {
    if (!v.is_string()) return detail::type_invalid();
    out = SecretString::take(v.as_string());
    return ok();
  }
  static void write(std::string& out, const SecretString& s) { append_string(out, s.reveal()); }
};

template <>
struct Codec<bool> {
  static Status read(Value& v, bool& out) {
    if (!v.is_bool()) return detail::type_invalid();
    out = v.as_bool();
    return ok();
  }
  static void write(std::string& out, bool b) { out.append(b ? "true" : "false"); }
};

void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
struct Codec<T> {
  static Status read(Value& v, T& out) {
    if (!v.is_number()) return detail::type_invalid();
    if (!v.is_integer() || v.kind() == Kind::negative_integer ||
        v.as_unsigned() > std::numeric_limits<T>::max()) {
      return fail("json_number_out_of_range");
    }
    out = static_cast<T>(v.as_unsigned());
    return ok();
  }
  static void write(std::string& out, T value) { append_unsigned(out, value); }
};

template <std::signed_integral T>
struct Codec<T> {
  static Status read(Value& v, T& out) {
    if (!v.is_number()) return detail::type_invalid();
    auto i = v.to_i64();
    if (!v.is_integer() || !i || *i < std::numeric_limits<T>::min() ||
        *i > std::numeric_limits<T>::max()) {
      return fail("json_number_out_of_range");
    }
    out = static_cast<T>(*i);
    return ok();
  }
  static void write(std::string& out, T value) { append_signed(out, value); }
};

template <>
struct Codec<double> {
  static Status read(Value& v, double& out) {
    auto d = v.to_double();
    if (!d) return detail::type_invalid();
    out = *d;
    return ok();
  }
  static void write(std::string& out, double d) { write_to(out, Value(d)); }
};

// A generic JSON value is held as a map: members sorted by key, the last of
// repeated keys winning, and written that way.
template <>
struct Codec<Value> {
  static Status read(Value& v, Value& out) {
    out = std::move(v);
    out.normalize();
    return ok();
  }
  static void write(std::string& out, const Value& v);
};

template <class E>
  requires Enumeration<E>
struct Codec<E> {
  static Status read(Value& v, E& out) {
    const std::string* name = nullptr;
    if constexpr (enum_accepts_index<E>()) {
      if (v.is_integer()) {
        const auto index = v.to_u64();
        if (!index || *index >= enum_names<E>.size()) return fail("json_unknown_variant");
        out = static_cast<E>(*index);
        return ok();
      }
    }
    if (v.is_string()) {
      name = &v.as_string();
    } else if (v.is_object() && v.as_object().size() == 1 && unit_value(v.as_object()[0].value)) {
      name = &v.as_object()[0].key;
    } else {
      return detail::type_invalid();
    }
    const auto& names = enum_names<E>;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (std::string_view(names[i]) == *name) {
        out = static_cast<E>(i);
        return ok();
      }
    }
    return fail("json_unknown_variant");
  }
  static void write(std::string& out, E value) { append_string(out, enum_name(value)); }

 private:
  static bool unit_value(const Value& v) {
    if (v.is_null()) return true;
    if constexpr (enum_accepts_empty_object<E>()) {
      return v.is_object() && v.as_object().empty();
    } else {
      return false;
    }
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Status read(Value& v, std::optional<T>& out) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    T inner{};
    KELTO_TRY_STATUS(Codec<T>::read(v, inner));
    out = std::move(inner);
    return ok();
  }
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out.append("null");
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status read(Value& v, std::vector<T>& out) {
    if (!v.is_array()) return detail::type_invalid();
    auto& array = v.as_array();
    out.clear();
    out.reserve(array.size());
    for (auto& element : array) {
      T item{};
      KELTO_TRY_STATUS(Codec<T>::read(element, item));
      out.push_back(std::move(item));
    }
    return ok();
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out.push_back(',');
      Codec<T>::write(out, v[i]);
    }
    out.push_back(']');
  }
};

// Maps keyed by text are held in key order; unlike a record, a repeated name
// replaces the earlier entry.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Status read(Value& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return detail::type_invalid();
    out.clear();
    for (auto& member : v.as_object()) {
      T item{};
      KELTO_TRY_STATUS(Codec<T>::read(member.value, item));
      out.insert_or_assign(std::move(member.key), std::move(item));
    }
    return ok();
  }
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : v) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, key);
      out.push_back(':');
      Codec<T>::write(out, item);
    }
    out.push_back('}');
  }
};

template <class T>
  requires SelfCoded<T>
struct Codec<T> {
  static Status read(Value& v, T& out) { return T::read_json(v, out); }
  static void write(std::string& out, const T& v) { v.write_json(out); }
};

// ---------------------------------------------------------------- records

namespace detail {

template <class F>
bool field_is_empty(const F& field, const typename F::record_type& record) {
  using T = typename F::value_type;
  const T& value = record.*(field.member);
  if constexpr (is_optional<T>::value) {
    if (field.emit == Emit::omit_when_absent) return !value.has_value();
  }
  if constexpr (is_vector<T>::value || is_string_map<T>::value) {
    if (field.emit == Emit::omit_when_empty) return value.empty();
  }
  if constexpr (std::is_scalar_v<T>) {
    if (field.emit == Emit::omit_when_initial) {
      static const typename F::record_type initial{};
      return value == initial.*(field.member);
    }
  }
  return false;
}

// Appends the record's members (without braces), each preceded by a comma
// unless it is the first one written.
template <class R>
void write_members(std::string& out, const R& record, bool& first) {
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (field_is_empty(f, record)) return;
          if (!first) out.push_back(',');
          first = false;
          append_string(out, f.name);
          out.push_back(':');
          using T = typename std::remove_cvref_t<decltype(f)>::value_type;
          Codec<T>::write(out, record.*(f.member));
        };
        (one(field), ...);
        (void)one;  // records without keys
      },
      R::keys);
  if constexpr (has_beside<R>()) write_members(out, record.*(R::beside), first);
}

template <class R, std::size_t... I>
Status read_field_at(std::size_t index, Value& v, R& record, std::index_sequence<I...>) {
  Status status = ok();
  (void)((index == I ? (status = [&] {
            const auto& f = std::get<I>(R::keys);
            using T = typename std::remove_cvref_t<decltype(f)>::value_type;
            if constexpr (is_optional<T>::value) {
              // Rule 5: only a nullable key takes null as none.
              if (f.presence == Presence::defaulted && v.is_null()) return Status(type_invalid());
            }
            return Codec<T>::read(v, record.*(f.member));
          }(),
          true)
                     : false) ||
         ...);
  return status;
}

template <class R>
Status read_field(std::size_t index, Value& v, R& record) {
  return read_field_at(index, v, record, std::make_index_sequence<field_count<R>()>{});
}

template <class R>
constexpr std::array<Presence, field_count<R>()> field_presence() {
  return std::apply(
      [](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; }, R::keys);
}

inline Member& member_of(Member& m) { return m; }
inline Member& member_of(Member* m) { return *m; }

// Reads members into the record; members named `skip` (a tag member already
// consumed by a union reader) are passed over. With `aside`, a member that is
// not one of the record's keys is set aside there instead of refused.
template <class R, class Members>
Status read_members(Members& members, R& record, std::string_view skip,
                    std::vector<Member*>* aside) {
  constexpr auto names = field_names<R>();
  constexpr auto presence = field_presence<R>();
  std::array<bool, names.size()> seen{};
  for (auto& entry : members) {
    Member& member = member_of(entry);
    if (!skip.empty() && member.key == skip) continue;
    std::size_t index = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == member.key) {
        index = i;
        break;
      }
    }
    if (index == names.size()) {
      if (aside != nullptr) {
        aside->push_back(&member);
        continue;
      }
      if constexpr (ignores_unknown_keys<R>()) {
        continue;
      } else {
        return fail("json_unknown_key");
      }
    }
    if (seen[index]) return fail("json_duplicate_key");
    seen[index] = true;
    KELTO_TRY_STATUS(read_field(index, member.value, record));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!seen[i] && presence[i] == Presence::required) return fail("json_missing_key");
  }
  return ok();
}

// Reads an object's members into the record; with keys shared out (`beside`),
// the own keys first, then the shared record's from the rest.
template <class R>
Status read_record_object(Value& v, R& record, std::string_view skip = {}) {
  if constexpr (has_beside<R>()) {
    using B = std::remove_cvref_t<decltype(record.*(R::beside))>;
    static_assert(!has_beside<B>(), "keys are shared out one level only");
    std::vector<Member*> aside;
    KELTO_TRY_STATUS(read_members(v.as_object(), record, skip, &aside));
    std::vector<Member*> left;
    KELTO_TRY_STATUS(read_members(aside, record.*(R::beside), {}, &left));
    if (!left.empty()) return fail("json_unknown_key");
    return ok();
  } else {
    return read_members(v.as_object(), record, skip, nullptr);
  }
}

template <class R>
Status read_record_positional(Array& entries, std::size_t first, R& record) {
  constexpr auto presence = field_presence<R>();
  constexpr auto form = positional_form<R>();
  if (form == Positional::refused) return type_invalid();
  std::size_t count = entries.size() - first;
  if (count > presence.size()) return fail("json_array_length_invalid");
  if (count < presence.size()) {
    if (form == Positional::exact_length) return fail("json_array_length_invalid");
    if (form == Positional::every_key) return fail("json_missing_key");
  }
  for (std::size_t i = 0; i < count; ++i) {
    KELTO_TRY_STATUS(read_field(i, entries[first + i], record));
  }
  for (std::size_t i = count; i < presence.size(); ++i) {
    if (presence[i] == Presence::required) return fail("json_missing_key");
  }
  return ok();
}

// The record's members after an optional tag member, in braces.
template <class R>
void write_record(std::string& out, const R& record, const WriteOptions& options) {
  out.push_back('{');
  bool first = true;
  if (!options.tag_key.empty()) {
    append_string(out, options.tag_key);
    out.push_back(':');
    append_string(out, options.tag);
    first = false;
  }
  write_members(out, record, first);
  out.push_back('}');
}

}  // namespace detail

template <class R>
  requires Record<R> && (!SelfCoded<R>)
struct Codec<R> {
  // Nested records: object or positional array.
  static Status read(Value& v, R& out) {
    if (v.is_object()) return detail::read_record_object(v, out);
    if (v.is_array()) return detail::read_record_positional(v.as_array(), 0, out);
    return detail::type_invalid();
  }
  static void write(std::string& out, const R& record) { detail::write_record(out, record, {}); }
};

// ---------------------------------------------------------------- tagged unions

// The tag of a tagged value: the one member `key` of an object (it may stand
// anywhere), or the first element of an array; a string either way. Fails
// with "json_duplicate_key", "json_missing_key", "json_array_length_invalid"
// or "json_type_invalid". The view points into `v`.
[[nodiscard]] inline Result<std::string_view> tag_of(const Value& v, std::string_view key) {
  const Value* tag = nullptr;
  if (v.is_object()) {
    for (const auto& member : v.as_object()) {
      if (member.key != key) continue;
      if (tag != nullptr) return fail("json_duplicate_key");
      tag = &member.value;
    }
    if (tag == nullptr) return fail("json_missing_key");
  } else if (v.is_array()) {
    if (v.as_array().empty()) return fail("json_array_length_invalid");
    tag = &v.as_array().front();
  } else {
    return detail::type_invalid();
  }
  if (!tag->is_string()) return detail::type_invalid();
  return std::string_view(tag->as_string());
}

namespace detail {

template <class V, std::size_t I = 0>
Status read_alternative(std::string_view tag, V& out, auto&& read_one) {
  if constexpr (I == std::variant_size_v<V>) {
    return fail("json_unknown_variant");
  } else {
    using A = std::variant_alternative_t<I, V>;
    if (A::tag == tag) {
      A alternative{};
      KELTO_TRY_STATUS(read_one(alternative));
      out.template emplace<I>(std::move(alternative));
      return ok();
    }
    return read_alternative<V, I + 1>(tag, out, read_one);
  }
}

}  // namespace detail

template <class V>
  requires TaggedUnion<V>
struct Codec<V> {
  static Status read(Value& v, V& out) {
    constexpr std::string_view key = tag_key<V>;
    auto tag = tag_of(v, key);
    if (!tag) return fail(tag.error());
    if (v.is_object()) {
      return detail::read_alternative(*tag, out, [&](auto& alternative) {
        return detail::read_record_object(v, alternative, key);
      });
    }
    return detail::read_alternative(*tag, out, [&](auto& alternative) {
      return detail::read_record_positional(v.as_array(), 1, alternative);
    });
  }

  static void write(std::string& out, const V& value) {
    std::visit(
        [&](const auto& alternative) {
          detail::write_record(
              out, alternative,
              {.tag_key = tag_key<V>, .tag = std::remove_cvref_t<decltype(alternative)>::tag});
        },
        value);
  }
};

// ---------------------------------------------------------------- untagged unions

namespace detail {

template <class V, std::size_t I = 0>
Status read_untagged(Value& v, V& out) {
  using A = std::variant_alternative_t<I, V>;
  A alternative{};
  if constexpr (I + 1 == std::variant_size_v<V>) {
    // The last attempt may consume the value: nothing is tried after it.
    if (!Codec<A>::read(v, alternative)) return type_invalid();
    out.template emplace<I>(std::move(alternative));
    return ok();
  } else {
    Value attempt = v;
    const bool read = Codec<A>::read(attempt, alternative).has_value();
    attempt.wipe();
    if (!read) return read_untagged<V, I + 1>(v, out);
    out.template emplace<I>(std::move(alternative));
    return ok();
  }
}

}  // namespace detail

template <class V>
  requires UntaggedUnion<V>
struct Codec<V> {
  static Status read(Value& v, V& out) { return detail::read_untagged(v, out); }
  static void write(std::string& out, const V& value) {
    std::visit([&](const auto& alternative) {
      Codec<std::remove_cvref_t<decltype(alternative)>>::write(out, alternative);
    }, value);
  }
};

// ---------------------------------------------------------------- entry points

// Reads T from a value, consuming it (strings are moved out, secrets wiped
// in the source). A record at the top level is an object, or also an array
// where the record admits that (rule 8).
template <class T>
Result<T> read(Value& v) {
  T out{};
  if constexpr (Record<T> && !SelfCoded<T>) {
    if (v.is_object()) {
      KELTO_TRY_STATUS(detail::read_record_object(v, out));
    } else if (v.is_array() && detail::top_level_form<T>() == TopLevel::object_or_array) {
      KELTO_TRY_STATUS(detail::read_record_positional(v.as_array(), 0, out));
    } else {
      return detail::type_invalid();
    }
  } else {
    KELTO_TRY_STATUS(Codec<T>::read(v, out));
  }
  return out;
}

template <class T>
Result<T> read(Value&& v) {
  return read<T>(v);
}

template <class T>
Result<T> read(const Value& v) {
  Value copy = v;
  return read<T>(copy);
}

// Parses text strictly and reads T from it; the parsed value is wiped after.
template <class T>
Result<T> read_text(std::string_view text, const ParseOptions& options = {}) {
  auto parsed = parse(text, options);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  auto result = read<T>(*parsed);
  parsed->wipe();
  return result;
}

// Compact text: records in their declared member order, unions tag first.
template <class T>
  requires(!std::same_as<T, Value>)
std::string write(const T& value) {
  std::string out;
  Codec<T>::write(out, value);
  return out;
}

template <class T>
  requires(!std::same_as<T, Value>)
void write_to(std::string& out, const T& value) {
  Codec<T>::write(out, value);
}

// A record in the form the options choose (the tagged form, or its members
// alone as `write` gives them).
template <class R>
  requires Record<R> && (!SelfCoded<R>)
std::string write(const R& record, const WriteOptions& options) {
  std::string out;
  detail::write_record(out, record, options);
  return out;
}

template <class R>
  requires Record<R> && (!SelfCoded<R>)
void write_to(std::string& out, const R& record, const WriteOptions& options) {
  detail::write_record(out, record, options);
}

// The value as a generic JSON value (members in declared order).
template <class T>
Value to_value(const T& value) {
  auto parsed = parse(write(value), ParseOptions{.max_depth = 100000});
  return parsed ? std::move(*parsed) : Value{};
}

// Sorted-key text of a record, for records that are digested, signed or
// encrypted; the options choose the escaping of the canonical form.
template <class T>
Result<std::string> write_canonical(const T& value, const SortedWriteOptions& options = {}) {
  return write_sorted(to_value(value), options);
}

}  // namespace kelto::json
