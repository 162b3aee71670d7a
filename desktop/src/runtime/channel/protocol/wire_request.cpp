#include "runtime/channel/protocol/wire_request.hpp"

#include "runtime/channel/protocol/family_codecs.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>

namespace kelto::runtime_control {

namespace {

constexpr std::string_view kRequestInvalid = "runtime_control_request_invalid";

// The request object is the first level; one level more is refused by the
// parser before any member is looked at.
constexpr std::size_t kMaxDepth = 127;

// Request bytes held in parsed values are overwritten however reading ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(json::Value& value) : value_(value) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { value_.wipe(); }

 private:
  json::Value& value_;
};

// The operation member: one of the names exactly, or a non-negative integer
// index. A fraction, an exponent, a sign or any other type is refused.
Result<Operation> decode_operation(const json::Value& tag) {
  std::optional<Operation> op;
  if (tag.is_string()) {
    op = operation_by_name(tag.as_string());
  } else if (tag.kind() == json::Kind::unsigned_integer) {
    op = operation_by_index(tag.as_unsigned());
  } else {
    return fail("json_type_invalid");
  }
  if (!op) return fail("json_unknown_variant");
  return *op;
}

// Every operation's payload reader, gathered from the families' codecs.
const std::array<PayloadReader, kOperationCount>& readers() {
  static const auto table = [] {
    std::array<PayloadReader, kOperationCount> all{};
    const auto gather = [&all]<Family F>(FamilyTag<F> tag) {
      const auto readers = payload_readers(tag);
      for (std::size_t i = 0; i < readers.size(); ++i) {
        all[static_cast<std::size_t>(kOperationsOf<F>[i])] = readers[i];
      }
    };
#define KELTO_FAMILY(name) gather(FamilyTag<Family::name>{});
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
    return all;
  }();
  return table;
}

Result<WireOperation> read_selected(Operation op, json::Value& payload) {
  WireOperation read;
  KELTO_TRY_STATUS(readers()[static_cast<std::size_t>(op)](payload, read));
  return read;
}

Result<WireRequest> read_envelope(json::Value& root) {
  if (!root.is_object()) return fail("json_type_invalid");
  WireRequest request;
  bool have_token = false;
  bool have_session = false;
  // "operation" may stand anywhere, so everything else waits here until the
  // operation and with it the payload's shape is known.
  json::Value pending{json::Object{}};
  WipeOnExit wipe_pending(pending);
  for (auto& member : root.as_object()) {
    if (member.key == "auth_token") {
      if (have_token || !member.value.is_string()) return fail("json_type_invalid");
      request.auth_token = SecretString::take(member.value.as_string());
      have_token = true;
    } else if (member.key == "session_id") {
      if (have_session || !member.value.is_string()) return fail("json_type_invalid");
      request.session_id = std::move(member.value.as_string());
      have_session = true;
    } else {
      pending.as_object().push_back(std::move(member));
    }
  }
  if (!have_token || !have_session) return fail("json_missing_key");
  request.operation = KELTO_TRY(read_wire_operation(pending));
  return request;
}

}  // namespace

Result<WireOperation> read_wire_operation(json::Value& value) {
  if (value.is_object()) {
    std::optional<Operation> op;
    json::Value payload{json::Object{}};
    WipeOnExit wipe_payload(payload);
    for (auto& member : value.as_object()) {
      if (member.key == "operation") {
        if (op) return fail("json_duplicate_key");
        op = KELTO_TRY(decode_operation(member.value));
      } else {
        payload.as_object().push_back(std::move(member));
      }
    }
    if (!op) return fail("json_missing_key");
    return read_selected(*op, payload);
  }
  if (value.is_array()) {
    auto& entries = value.as_array();
    if (entries.empty()) return fail("json_array_length_invalid");
    const Operation op = KELTO_TRY(decode_operation(entries[0]));
    json::Value payload{json::Array{}};
    WipeOnExit wipe_payload(payload);
    for (std::size_t i = 1; i < entries.size(); ++i) payload.as_array().push_back(std::move(entries[i]));
    return read_selected(op, payload);
  }
  return fail("json_type_invalid");
}

void write_wire_operation(std::string& out, const WireOperation& operation) {
  std::string payload;
  operation.write_payload(payload);
  const bool positional = !payload.empty() && payload.front() == '[';
  // The payload's own brackets are dropped; its members follow the tag.
  const std::string_view inner =
      payload.size() > 2 ? std::string_view(payload).substr(1, payload.size() - 2) : std::string_view{};
  if (positional) {
    out.push_back('[');
    json::append_string(out, name_of(operation.op()));
  } else {
    out.append("{\"operation\":");
    json::append_string(out, name_of(operation.op()));
  }
  if (!inner.empty()) {
    out.push_back(',');
    out.append(inner);
  }
  out.push_back(positional ? ']' : '}');
  secure_wipe(payload);
}

std::optional<Operation> named_operation(std::string_view bytes) {
  try {
    auto parsed = json::parse(bytes, json::ParseOptions{.max_depth = kMaxDepth});
    if (!parsed) return std::nullopt;
    json::Value root = std::move(*parsed);
    WipeOnExit wipe_root(root);
    const json::Value* tag = root.is_object() ? root.find("operation") : nullptr;
    if (tag == nullptr) return std::nullopt;
    auto op = decode_operation(*tag);
    return op ? std::optional<Operation>(*op) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

Result<WireRequest> read_wire_request(std::string_view bytes) {
  try {
    auto parsed = json::parse(bytes, json::ParseOptions{.max_depth = kMaxDepth});
    if (!parsed) return fail(kRequestInvalid);
    json::Value root = std::move(*parsed);
    WipeOnExit wipe_root(root);
    auto request = read_envelope(root);
    // The reader's own reason (which rule, never which key) stays here.
    if (!request) return fail(kRequestInvalid);
    return request;
  } catch (...) {
    // Allocation failure while buffering: the request is refused like any
    // other unreadable one.
    return fail(kRequestInvalid);
  }
}

}  // namespace kelto::runtime_control
