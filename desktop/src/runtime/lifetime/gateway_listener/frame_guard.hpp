#pragma once

// The guard of a WebSocket connection to the gateway edge. It reads the first
// steps of the gateway's JSON-RPC 2.0 protocol and lets only conforming
// messages through: a "connect" with a client nonce and a supported protocol
// version first, then authentication requests that repeat that nonce, one at
// a time, with small messages until authentication has succeeded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"

namespace kelto::gateway_listener::frame_guard {

// Text messages before authentication succeeded.
inline constexpr std::size_t kPreauthMessageLimit = 131'072;
// Every message and frame, in both directions.
inline constexpr std::size_t kMessageLimit = 20'971'520;

enum class GuardCode : std::uint8_t {
  invalid_request,
  preauth_payload_too_large,
  payload_too_large,
  connect_required,
  invalid_connect_nonce,
  protocol_mismatch,
  validation_error,
  auth_request_in_flight,
};

[[nodiscard]] std::string_view code_text(GuardCode code) noexcept;

// A refused client message.
struct GuardError {
  std::optional<json::Value> id;  // the refused request's "id", when it had a readable one
  GuardCode code{};
  bool closes = false;  // the guard closes the connection after answering

  // The in-band answer: one compact JSON-RPC error object.
  [[nodiscard]] std::string response() const;
};

// Whether the "params" object of a "connect" names a protocol version this
// gateway speaks.
[[nodiscard]] bool protocol_supported(const json::Value& params);

class GatewayFrameGuard {
 public:
  // A text message of the client: nothing when it passes on unchanged,
  // otherwise the error to answer with.
  [[nodiscard]] std::optional<GuardError> client_text(std::string_view message);
  // Every binary message of the client is refused, closing the connection.
  [[nodiscard]] static GuardError client_binary() noexcept;
  // A text message of the gateway edge, seen before it passes to the client:
  // it may answer the pending authentication request.
  void gateway_text(std::string_view message);

  [[nodiscard]] bool connected() const noexcept { return connected_; }
  [[nodiscard]] bool authenticated() const noexcept { return authenticated_; }
  [[nodiscard]] bool authentication_pending() const noexcept { return pending_.has_value(); }
  [[nodiscard]] std::uint8_t authentication_failures() const noexcept { return failures_; }

 private:
  bool connected_ = false;
  std::optional<std::string> nonce_;
  bool authenticated_ = false;
  std::optional<json::Value> pending_;
  std::uint8_t failures_ = 0;
};

}  // namespace kelto::gateway_listener::frame_guard
