#include "kelto_core/json.hpp"

#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kelto::json {

Value::Value(std::int64_t i) {
  if (i < 0) {
    v_ = i;
  } else {
    v_ = static_cast<std::uint64_t>(i);
  }
}

std::optional<std::uint64_t> Value::to_u64() const noexcept {
  if (kind() == Kind::unsigned_integer) return std::get<std::uint64_t>(v_);
  return std::nullopt;
}

std::optional<std::int64_t> Value::to_i64() const noexcept {
  if (kind() == Kind::negative_integer) return std::get<std::int64_t>(v_);
  if (kind() == Kind::unsigned_integer) {
    auto u = std::get<std::uint64_t>(v_);
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<double> Value::to_double() const noexcept {
  switch (kind()) {
    case Kind::negative_integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::unsigned_integer: return static_cast<double>(std::get<std::uint64_t>(v_));
    case Kind::fractional: return std::get<double>(v_);
    default: return std::nullopt;
  }
}

const Value* Value::find(std::string_view key) const noexcept {
  if (!is_object()) return nullptr;
  for (const auto& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) noexcept {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Value::push(std::string key, Value value) {
  if (!is_object()) v_ = Object{};
  auto& obj = as_object();
  obj.push_back(Member{std::move(key), std::move(value)});
  return obj.back().value;
}

namespace {

// Sorts members by key in byte order; of repeated keys the last one stays.
void sort_last_wins(Object& obj) {
  // A stable sort keeps document order among equal keys.
  std::stable_sort(obj.begin(), obj.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });
  Object out;
  out.reserve(obj.size());
  for (auto& m : obj) {
    if (!out.empty() && out.back().key == m.key) {
      out.back().value = std::move(m.value);
    } else {
      out.push_back(std::move(m));
    }
  }
  obj = std::move(out);
}

}  // namespace

void Value::normalize() {
  if (is_array()) {
    for (auto& e : as_array()) e.normalize();
    return;
  }
  if (!is_object()) return;
  auto& obj = as_object();
  for (auto& m : obj) m.value.normalize();
  sort_last_wins(obj);
}

void Value::wipe() noexcept {
  switch (kind()) {
    case Kind::string: secure_wipe(as_string()); break;
    case Kind::array:
      for (auto& e : as_array()) e.wipe();
      break;
    case Kind::object:
      for (auto& m : as_object()) {
        secure_wipe(m.key);
        m.value.wipe();
      }
      break;
    default: break;
  }
}

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

namespace {

// Builds Values from the SAX events of nlohmann's strict lexer, which already
// rejects bad UTF-8, bad escapes, leading zeros and trailing garbage.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  explicit Builder(const ParseOptions& options) : options_(options) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t i) { return put(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) { return put(Value(static_cast<std::uint64_t>(u))); }
  bool number_float(number_float_t d, const string_t&) { return put(Value(static_cast<double>(d))); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value(Object{})); }
  bool key(string_t& k) {
    pending_keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_syntax_ = true;
    return false;
  }

  [[nodiscard]] bool depth_exceeded() const { return depth_exceeded_; }
  Value take() { return std::move(root_); }

  ~Builder() {
    // A parse that stopped half way leaves request bytes in partial values.
    for (auto& v : stack_) v.wipe();
    for (auto& k : pending_keys_) secure_wipe(k);
  }

 private:
  bool open(Value container) {
    if (stack_.size() + 1 > options_.max_depth) {
      depth_exceeded_ = true;
      return false;
    }
    stack_.push_back(std::move(container));
    return true;
  }

  bool close() {
    Value done = std::move(stack_.back());
    stack_.pop_back();
    if (done.is_object() && options_.duplicates == Duplicates::last_wins_sorted) {
      // Children were sorted when they closed; this level only.
      sort_last_wins(done.as_object());
    }
    return put(std::move(done));
  }

  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& top = stack_.back();
    if (top.is_array()) {
      top.as_array().push_back(std::move(v));
    } else {
      top.as_object().push_back(Member{std::move(pending_keys_.back()), std::move(v)});
      pending_keys_.pop_back();
    }
    return true;
  }

  const ParseOptions& options_;
  std::vector<Value> stack_;
  std::vector<std::string> pending_keys_;
  Value root_;
  bool failed_syntax_ = false;
  bool depth_exceeded_ = false;
};

}  // namespace

Result<Value> parse(std::string_view text, const ParseOptions& options) {
  // The lexer would skip a byte order mark; the channels allow only JSON
  // white space around the value.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("json_syntax_invalid");
  Builder builder(options);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    return fail(builder.depth_exceeded() ? "json_depth_exceeded" : "json_syntax_invalid");
  }
  return builder.take();
}

namespace {

// Writes the escape of one byte that cannot stand in a JSON string as is.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); break;
    case '\\': out.append("\\\\"); break;
    case '\b': out.append("\\b"); break;
    case '\t': out.append("\\t"); break;
    case '\n': out.append("\\n"); break;
    case '\f': out.append("\\f"); break;
    case '\r': out.append("\\r"); break;
    default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", c); break;
  }
}

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!needs_escape(c)) continue;
    out.append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    append_escape(out, c);
  }
  out.append(text.substr(run_start));
  out.push_back('"');
}

namespace {

void append_number(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::negative_integer: fmt::format_to(std::back_inserter(out), "{}", v.as_negative()); break;
    case Kind::unsigned_integer: fmt::format_to(std::back_inserter(out), "{}", v.as_unsigned()); break;
    default: {
      double d = v.as_fractional();
      if (!std::isfinite(d)) {
        out.append("null");
      } else {
        // Shortest text that reads back as the same double; keep it a
        // fraction so it does not read back as an integer.
        auto text = fmt::format("{}", d);
        if (text.find_first_of(".eE") == std::string::npos) text.append(".0");
        out.append(text);
      }
    }
  }
}

}  // namespace

void write_to(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Kind::null: out.append("null"); break;
    case Kind::boolean: out.append(value.as_bool() ? "true" : "false"); break;
    case Kind::negative_integer:
    case Kind::unsigned_integer:
    case Kind::fractional: append_number(out, value); break;
    case Kind::string: append_string(out, value.as_string()); break;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, e);
      }
      out.push_back(']');
      break;
    }
    case Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, m.key);
        out.push_back(':');
        write_to(out, m.value);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

namespace {

void append_escaped_sorted_string(std::string& out, std::string_view text,
                                  const SortedWriteOptions& options) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Text that is not UTF-8 (only values built in code can hold it) passes
    // through byte by byte.
    auto decoded = utf8::decode(text, i);
    std::uint32_t cp = decoded ? decoded->value : static_cast<unsigned char>(text[i]);
    i += decoded ? decoded->length : 1;
    if (cp < 0x80 && cp < options.escape_from) {
      auto c = static_cast<unsigned char>(cp);
      if (needs_escape(c)) {
        append_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    } else if (cp < options.escape_from) {
      out.append(text.substr(start, i - start));
    } else if (cp > 0xFFFF) {
      std::uint32_t v = cp - 0x10000;
      fmt::format_to(std::back_inserter(out), "\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10),
                     0xDC00 + (v & 0x3FF));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
    }
  }
  out.push_back('"');
}

Status write_sorted_to(std::string& out, const Value& value, const SortedWriteOptions& options) {
  switch (value.kind()) {
    case Kind::fractional:
      if (!options.allow_fractional) return fail("json_fractional_number");
      append_number(out, value);
      return ok();
    case Kind::string: append_escaped_sorted_string(out, value.as_string(), options); return ok();
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        KELTO_TRY_STATUS(write_sorted_to(out, e, options));
      }
      out.push_back(']');
      return ok();
    }
    case Kind::object: {
      std::vector<const Member*> members;
      members.reserve(value.as_object().size());
      for (const auto& m : value.as_object()) members.push_back(&m);
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
      out.push_back('{');
      bool first = true;
      for (std::size_t k = 0; k < members.size(); ++k) {
        if (k + 1 < members.size() && members[k + 1]->key == members[k]->key) {
          if (options.refuse_duplicates) return fail("json_duplicate_key");
          continue;  // a later member of the same key wins
        }
        if (!first) out.push_back(',');
        first = false;
        append_escaped_sorted_string(out, members[k]->key, options);
        out.push_back(':');
        KELTO_TRY_STATUS(write_sorted_to(out, members[k]->value, options));
      }
      out.push_back('}');
      return ok();
    }
    default: write_to(out, value); return ok();
  }
}

}  // namespace

Result<std::string> write_sorted(const Value& value, const SortedWriteOptions& options) {
  std::string out;
  KELTO_TRY_STATUS(write_sorted_to(out, value, options));
  return out;
}

}  // namespace kelto::json
