// The window bridge's reader of what a page posts: a call message with its
// command, headers and body (JSON text, or base64 bytes when raw). The reply
// written for any body is one JSON object that carries the body back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "gtk/bridge.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bridge = kelto::shell::gtk::bridge;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = bridge::parse_message(text);
  if (call) {
    if (const auto* raw = std::get_if<kelto::shell::RawBody>(&call->payload)) {
      // Raw bytes go back as base64 that decodes to the same bytes.
      auto again = bridge::base64_decode(bridge::base64_encode(raw->bytes));
      if (!again || *again != raw->bytes) __builtin_trap();
    }
  }
  // Raw bytes go back as base64 of themselves; a JSON body (always text)
  // as itself.
  auto raw_reply = kelto::json::parse(bridge::reply(true, true, text));
  const auto* raw_body = raw_reply && raw_reply->is_object() ? raw_reply->find("body") : nullptr;
  if (raw_body == nullptr || !raw_body->is_string()) __builtin_trap();
  auto decoded = bridge::base64_decode(raw_body->as_string());
  if (!decoded || *decoded != text) __builtin_trap();
  if (kelto::utf8::valid(text)) {
    auto reply = kelto::json::parse(bridge::reply(false, false, text));
    const auto* body = reply && reply->is_object() ? reply->find("body") : nullptr;
    if (body == nullptr || !body->is_string() || body->as_string() != text) __builtin_trap();
  }
  return 0;
}
