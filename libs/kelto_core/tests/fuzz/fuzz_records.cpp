// The strict JSON parser and the record reader, over a few record shapes
// that the channel's payloads are built from: nested records, positional
// arrays, enumerations (by name, by index, as an empty object), tagged and
// untagged unions, and secrets. The first byte picks the shape, the rest is
// the text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/secret.hpp"

namespace {

namespace json = kelto::json;

enum class Decision { allow, ask, deny };
enum class Side { left, right };
enum class Button { left, right };
constexpr bool json_enum_accepts_index(Side) { return true; }
constexpr bool json_enum_accepts_empty_object(Button) { return true; }

struct Owner {
  std::string profile_id;
  std::string account_id;
  static constexpr auto keys = json::keys(json::required("profile_id", &Owner::profile_id),
                                          json::required("account_id", &Owner::account_id));
};

struct Rule {
  std::string host;
  std::uint16_t port{};
  Decision decision{};
  bool private_address = false;
  static constexpr auto keys = json::keys(json::required("host", &Rule::host), json::required("port", &Rule::port),
                                          json::required("decision", &Rule::decision),
                                          json::defaulted("private_address", &Rule::private_address));
};

struct Policy {
  Decision default_decision{};
  std::vector<Rule> destinations;
  std::map<std::string, std::vector<std::string>> query;
  std::vector<Policy> conjuncts;
  static constexpr auto keys = json::keys(json::required("default_decision", &Policy::default_decision),
                                          json::required("destinations", &Policy::destinations),
                                          json::defaulted("query", &Policy::query),
                                          json::defaulted("conjuncts", &Policy::conjuncts));
};

// Nested records, a recursive one among them.
struct Admission {
  std::optional<std::string> task_epoch;
  Owner owner;
  std::uint64_t generation{};
  Policy policy;
  static constexpr auto keys = json::keys(json::nullable("task_epoch", &Admission::task_epoch),
                                          json::required("owner", &Admission::owner),
                                          json::required("generation", &Admission::generation),
                                          json::required("policy", &Admission::policy));
};

// Secrets, nested in an array of records.
struct Variable {
  std::string name;
  kelto::SecretString value;
  std::optional<std::string> secret_revision;
  static constexpr auto keys = json::keys(json::required("name", &Variable::name),
                                          json::required("value", &Variable::value),
                                          json::nullable("secret_revision", &Variable::secret_revision));
};
struct UserEnvironment {
  std::vector<Variable> variables;
  static constexpr auto keys = json::keys(json::required("variables", &UserEnvironment::variables));
};

// A tagged union, in its object form or as an array led by the tag.
struct Grant {
  static constexpr std::string_view tag = "grant";
  std::uint64_t lease_ms{};
  std::optional<std::string> label;
  static constexpr auto keys =
      json::keys(json::required("lease_ms", &Grant::lease_ms), json::nullable("label", &Grant::label));
};
struct RevokeAll {
  static constexpr std::string_view tag = "revoke_all";
  static constexpr auto keys = json::keys();
};
using Request = std::variant<Grant, RevokeAll>;
struct Carrier {
  Request request;
  static constexpr auto keys = json::keys(json::required("request", &Carrier::request));
};

// Positional arrays of exact length inside untagged unions, enumerations
// read by index or as an empty object, and integers of every width.
struct Index {
  std::uint32_t index{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("index", &Index::index));
};
struct Point {
  std::uint32_t x{};
  std::uint32_t y{};
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys = json::keys(json::required("x", &Point::x), json::required("y", &Point::y));
};
using Target = std::variant<Index, Point>;
struct Aimed {
  Target target;
  Side side{};
  Button button{};
  std::int8_t tiny{};
  std::int64_t wide{};
  double scale{};
  json::Value extra;
  static constexpr auto keys = json::keys(
      json::required("target", &Aimed::target), json::defaulted("side", &Aimed::side),
      json::defaulted("button", &Aimed::button), json::defaulted("tiny", &Aimed::tiny),
      json::defaulted("wide", &Aimed::wide), json::defaulted("scale", &Aimed::scale),
      json::defaulted("extra", &Aimed::extra));
};

}  // namespace

template <>
inline constexpr auto kelto::json::enum_names<Decision> = std::array{"allow", "ask", "deny"};
template <>
inline constexpr auto kelto::json::enum_names<Side> = std::array{"left", "right"};
template <>
inline constexpr auto kelto::json::enum_names<Button> = std::array{"Left", "Right"};
template <>
inline constexpr std::string_view kelto::json::tag_key<Request> = "action";
template <>
inline constexpr bool kelto::json::untagged<Target> = true;

namespace {

// What reads writes a text that reads again and writes the same.
template <class T>
void round_trip(std::string_view text) {
  auto read = json::read_text<T>(text);
  if (!read) return;
  const std::string written = json::write(*read);
  auto again = json::read_text<T>(written);
  if (!again || json::write(*again) != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      // Generic values: the compact form parses back to the same form, and
      // the sorted form is total over what parsed.
      auto value = json::parse(text);
      if (!value) return 0;
      const std::string written = json::write(*value);
      auto again = json::parse(written);
      if (!again || json::write(*again) != written) __builtin_trap();
      (void)json::write_sorted(*value);
      json::ParseOptions last_wins;
      last_wins.duplicates = json::Duplicates::last_wins_sorted;
      last_wins.max_depth = 8;
      (void)json::parse(text, last_wins);
      return 0;
    }
    case 1: round_trip<Admission>(text); return 0;
    case 2: round_trip<UserEnvironment>(text); return 0;
    case 3: round_trip<Carrier>(text); return 0;
    default: round_trip<Aimed>(text); return 0;
  }
}
