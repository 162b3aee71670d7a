#pragma once

// The vocabulary every system-one operation shares: the checked reading of a
// job's binding, its text forms, the canonical digest behind every
// fingerprint the actor hands out, and the answer envelope.

#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/text.hpp"
#include "runtime/channel/families/managed/records.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::system_one {

inline constexpr std::string_view kCatalogModel = "norrel-flash";
inline constexpr std::string_view kMlxModel = "mlx-community/norrel-flash-4bit";
inline constexpr std::string_view kGgufModel = "ggml-org/Norrel-Flash-GGUF:Norrel-Flash-Q4_K_M.gguf";
inline constexpr std::uint64_t kContextTokens = 16'384;

// 1 to `max_bytes` bytes, none of them a C0 or C1 control character (U+0000
// to U+001F, U+007F to U+009F).
[[nodiscard]] bool label(std::string_view text, std::size_t max_bytes) noexcept;

// Exactly `length` characters of 0-9 and a-f.
using text::lower_hex;
// Exactly 32 characters of 0-9 and a-f.
[[nodiscard]] bool valid_request_id(std::string_view text) noexcept;

// The binding a request names, with every value rule applied; any failure is
// "system_one_request_invalid".
[[nodiscard]] Result<Binding> parse_binding(std::string_view contract, const json::Value& value);

// All eleven texts equal byte for byte.
[[nodiscard]] bool operator==(const Owner& a, const Owner& b) noexcept;
[[nodiscard]] bool operator==(const Binding& a, const Binding& b) noexcept;

// The JSON object forms, members in declared order; the owner nested.
[[nodiscard]] json::Value serialize(const Owner& owner);
[[nodiscard]] json::Value serialize(const Binding& binding);
// The binding's object without "purpose": bindings with equal bases address
// the same engine runtime whatever they were admitted for.
[[nodiscard]] json::Value base(const Binding& binding);

// Members sorted by key bytes, no white space, pure ASCII (DEL and every
// non-ASCII character escaped), a repeated key settled by its last value and
// fractions in the shortest form that reads back as the same double. It
// cannot fail.
[[nodiscard]] std::string canonical_json_bytes(const json::Value& value);
// Lower-case hexadecimal SHA-256 of the canonical bytes.
[[nodiscard]] std::string digest(const json::Value& value);

// The digest of what an engine is asked: the binding's model and purpose and
// the request's state and questions. Other request members do not count.
[[nodiscard]] std::string request_fingerprint(const Binding& binding, const json::Value& request);

// Replaces the object's member of that key, or appends one.
void set_member(json::Value& object, std::string_view key, json::Value value);

// A "status" answer whose "system_one" member is the answer object with the
// contract and the binding's text form set.
[[nodiscard]] WireResponse reply(const Binding& binding, json::Value answer);

// The values of an object in key-byte order, each a finite number from 0 to
// 1; anything else is "system_one_local_engine_unqualified".
[[nodiscard]] Result<std::vector<double>> probability_list(const json::Value& object);

}  // namespace kelto::runtime_control::managed::system_one
