// The WebSocket frame guard of the gateway listener over a conversation:
// each line of the input is one message, from the client unless it starts
// with "<" (the gateway edge's answer) or is "#binary". Every refusal is
// answered with one JSON-RPC error object, and nothing is let through after
// a refusal that closes the connection.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "runtime/lifetime/gateway_listener/frame_guard.hpp"

namespace {

namespace guard = kelto::gateway_listener::frame_guard;

void check_error(const guard::GuardError& error) {
  const std::string text = error.response();
  auto value = kelto::json::parse(text);
  if (!value || !value->is_object() || value->find("error") == nullptr) __builtin_trap();
  if (guard::code_text(error.code).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  guard::GatewayFrameGuard frames;
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto message = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (message.starts_with('<')) {
      frames.gateway_text(message.substr(1));
    } else if (message == "#binary") {
      auto error = guard::GatewayFrameGuard::client_binary();
      check_error(error);
      if (!error.closes) __builtin_trap();
      return 0;
    } else if (auto error = frames.client_text(message)) {
      check_error(*error);
      if (error->closes) return 0;
    }
    if (frames.authenticated() && !frames.connected()) __builtin_trap();
  }
  return 0;
}
