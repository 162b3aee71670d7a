#pragma once

// A parsed JSON value that remembers what strict readers need to see: member
// order, repeated keys, and whether a number was written as an integer. The
// parser is strict (RFC 8259, UTF-8, bounded nesting); writing is compact.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // document order; repeated keys kept

enum class Kind : std::uint8_t {
  null,
  boolean,
  negative_integer,  // an integer below zero
  unsigned_integer,  // an integer from 0 to 2^64-1
  fractional,        // written with a fraction or an exponent, or beyond 64 bits
  string,
  array,
  object,
};

class Value {
 public:
  // Defined below `Member`: a constructor written here would make some
  // compilers instantiate the object vector while its element is incomplete.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  Value(std::int64_t i);
  Value(std::uint64_t u);
  Value(int i);
  Value(unsigned u);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);

  [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] bool is_null() const noexcept { return kind() == Kind::null; }
  [[nodiscard]] bool is_bool() const noexcept { return kind() == Kind::boolean; }
  [[nodiscard]] bool is_integer() const noexcept {
    return kind() == Kind::negative_integer || kind() == Kind::unsigned_integer;
  }
  [[nodiscard]] bool is_number() const noexcept {
    return is_integer() || kind() == Kind::fractional;
  }
  [[nodiscard]] bool is_string() const noexcept { return kind() == Kind::string; }
  [[nodiscard]] bool is_array() const noexcept { return kind() == Kind::array; }
  [[nodiscard]] bool is_object() const noexcept { return kind() == Kind::object; }

  // Typed access; the caller checks kind() first.
  [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
  [[nodiscard]] std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
  [[nodiscard]] std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  [[nodiscard]] double as_fractional() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
  [[nodiscard]] std::string& as_string() { return std::get<std::string>(v_); }
  [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
  [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
  [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
  [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

  // The integer as u64 when it is a non-negative integer.
  [[nodiscard]] std::optional<std::uint64_t> to_u64() const noexcept;
  // The integer as i64 when it is an integer that fits.
  [[nodiscard]] std::optional<std::int64_t> to_i64() const noexcept;
  // Any number as a double.
  [[nodiscard]] std::optional<double> to_double() const noexcept;

  // First member with this key, or null when absent or not an object.
  [[nodiscard]] const Value* find(std::string_view key) const noexcept;
  [[nodiscard]] Value* find(std::string_view key) noexcept;

  // Appends a member without looking for an earlier one of the same key.
  Value& push(std::string key, Value value);

  // Objects sorted by key in byte order, the last of repeated keys winning,
  // recursively: the form of a generic JSON value held as a map.
  void normalize();

  // Overwrites every string (keys included) with zeros; used for buffers that
  // held request or secret bytes before they are released.
  void wipe() noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(std::uint64_t u) : v_(u) {}
inline Value::Value(int i) : Value(static_cast<std::int64_t>(i)) {}
inline Value::Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
inline Value::Value(double d) : v_(d) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}

enum class Duplicates : std::uint8_t {
  keep,              // every member stays, in document order (strict readers)
  last_wins_sorted,  // members sorted by key, a repeated key replacing the earlier one
};

struct ParseOptions {
  // Arrays and objects may nest this deep; the outermost counts as level 1.
  std::size_t max_depth = 127;
  Duplicates duplicates = Duplicates::keep;
};

// Parses exactly one JSON value; white space (space, tab, line feed, carriage
// return) may surround it, nothing else. Failure reasons never carry the
// input: "json_syntax_invalid" or "json_depth_exceeded".
[[nodiscard]] Result<Value> parse(std::string_view text, const ParseOptions& options = {});

// Compact text in held member order.
[[nodiscard]] std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Appends a JSON string literal: quotation mark and backslash escaped,
// \b \t \n \f \r, other control characters as \u00xx, everything else as is.
void append_string(std::string& out, std::string_view text);
// The literal append_string writes, as a string of its own.
[[nodiscard]] std::string quote(std::string_view text);

struct SortedWriteOptions {
  // Characters at or above this code point are written as \uxxxx (lower-case
  // hex, surrogate pairs above U+FFFF); 0x80 escapes all non-ASCII text.
  std::uint32_t escape_from = 0x80;
  // Whether a fractional number may be written (some canonical forms refuse).
  bool allow_fractional = true;
  // Whether a key held twice in one object fails; otherwise the last wins.
  bool refuse_duplicates = true;
};

// Compact text with object members sorted by key (byte order). Fails with
// "json_fractional_number" when a fractional number is refused, and with
// "json_duplicate_key" when an object holds a key twice and that is refused.
[[nodiscard]] Result<std::string> write_sorted(const Value& value,
                                               const SortedWriteOptions& options = {});

}  // namespace kelto::json
