#pragma once

// What crosses between a page and the GTK shell. Pages post one message per
// call to the script message handler "kelto_ipc" and get one reply back; the
// shell reaches pages by evaluating a delivery in their top frame. The
// page-side runtime that keeps the port's page contract (a POST to the ipc
// address through fetch) is the script below, run at document start in
// every web view before the page's own scripts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::shell::gtk::bridge {

// The name pages post to: window.webkit.messageHandlers.kelto_ipc.
inline constexpr std::string_view kHandlerName = "kelto_ipc";

// A call message larger than this is refused unread.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// One call as the page posts it. A raw body travels as base64.
struct Message {
  std::string command;
  std::optional<std::string> body;
  bool raw = false;
  std::map<std::string, std::string> headers;
  static constexpr auto keys = json::keys(json::required("command", &Message::command),
                                          json::nullable("body", &Message::body),
                                          json::defaulted("raw", &Message::raw),
                                          json::defaulted("headers", &Message::headers));
};

struct ParsedCall {
  std::string command;
  std::variant<json::Value, RawBody> payload;
  std::map<std::string, std::string, std::less<>> headers;
};

// Reads a posted message: "bridge_message_too_large", "bridge_message_invalid"
// (not the record above, an unreadable JSON body or bad base64). An empty
// JSON body stands for an empty object.
[[nodiscard]] Result<ParsedCall> parse_message(std::string_view message_json);

// The reply a page receives: {"status": 200 or 400, "raw": bool, "body":
// JSON text, or base64 of raw bytes}.
[[nodiscard]] std::string reply(bool ok, bool raw, std::string_view body);

// Scripts that hand an event or a channel message to the page runtime.
[[nodiscard]] std::string event_delivery(std::string_view event, const json::Value& payload);
[[nodiscard]] std::string channel_delivery(std::uint32_t channel, const json::Value& message);

// The page-side runtime.
[[nodiscard]] std::string_view page_runtime();

// Strict standard base64 (with padding).
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

}  // namespace kelto::shell::gtk::bridge
