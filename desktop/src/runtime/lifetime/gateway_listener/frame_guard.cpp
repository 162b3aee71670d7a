#include "runtime/lifetime/gateway_listener/frame_guard.hpp"

#include <charconv>
#include <limits>

#include "kelto_core/env.hpp"

namespace kelto::gateway_listener::frame_guard {
namespace {

constexpr std::uint8_t kFailuresBeforeReconnect = 3;

// The gateway edge reads messages as maps in which a repeated key's last
// value wins; the guard reads them the same way, so it judges the very
// members the gateway acts on.
std::optional<json::Value> parse_message(std::string_view text) {
  auto value =
      json::parse(text, json::ParseOptions{.duplicates = json::Duplicates::last_wins_sorted});
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> trimmed_string(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return trim_unicode_whitespace(value->as_string());
}

std::optional<std::string> client_nonce(const json::Value& message) {
  const auto* params = message.find("params");
  if (params == nullptr || !params->is_object()) return std::nullopt;
  return trimmed_string(params->find("client_nonce"));
}

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
};

std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "major.minor", each part decimal digits with an optional leading "+";
// anything else counts as absent.
std::optional<Version> parse_version(const json::Value* value) {
  auto text = trimmed_string(value);
  if (!text) return std::nullopt;
  const auto dot = text->find('.');
  if (dot == std::string::npos) return std::nullopt;
  auto major = parse_number(std::string_view(*text).substr(0, dot));
  auto minor = parse_number(std::string_view(*text).substr(dot + 1));
  if (!major || !minor) return std::nullopt;
  return Version{*major, *minor};
}

GuardError error(const json::Value* id, GuardCode code, bool closes) {
  return GuardError{id != nullptr ? std::optional<json::Value>(*id) : std::nullopt, code, closes};
}

}  // namespace

std::string_view code_text(GuardCode code) noexcept {
  switch (code) {
    case GuardCode::invalid_request:
      return "invalid_request";
    case GuardCode::preauth_payload_too_large:
      return "preauth_payload_too_large";
    case GuardCode::payload_too_large:
      return "payload_too_large";
    case GuardCode::connect_required:
      return "connect_required";
    case GuardCode::invalid_connect_nonce:
      return "invalid_connect_nonce";
    case GuardCode::protocol_mismatch:
      return "protocol_mismatch";
    case GuardCode::validation_error:
      return "validation_error";
    case GuardCode::auth_request_in_flight:
      return "auth_request_in_flight";
  }
  return "invalid_request";
}

std::string GuardError::response() const {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  json::write_to(out, id ? *id : json::Value(nullptr));
  out += R"(,"error":{"code":-32600,"message":)";
  json::append_string(out, code_text(code));
  out += R"(,"data":{"code":)";
  json::append_string(out, code_text(code));
  out += closes ? R"(,"can_retry":false}}})" : R"(,"can_retry":true}}})";
  return out;
}

bool protocol_supported(const json::Value& params) {
  if (auto exact = trimmed_string(params.find("protocol_version")); exact && !exact->empty()) {
    return *exact == "1.0";
  }
  const auto minimum = parse_version(params.find("min_protocol_version"));
  const auto maximum = parse_version(params.find("max_protocol_version"));
  const bool minimum_ok =
      !minimum || minimum->major == 0 || (minimum->major == 1 && minimum->minor == 0);
  const bool maximum_ok = !maximum || maximum->major >= 1;
  return minimum_ok && maximum_ok;
}

GuardError GatewayFrameGuard::client_binary() noexcept {
  return GuardError{std::nullopt, GuardCode::invalid_request, true};
}

std::optional<GuardError> GatewayFrameGuard::client_text(std::string_view text) {
  // Until the connection is connected, every refusal closes it.
  const bool closes = !connected_;
  const auto limit = authenticated_ ? kMessageLimit : kPreauthMessageLimit;
  if (text.size() > limit) {
    return error(
        nullptr,
        authenticated_ ? GuardCode::payload_too_large : GuardCode::preauth_payload_too_large,
        closes);
  }
  auto message = parse_message(text);
  if (!message) return error(nullptr, GuardCode::invalid_request, closes);
  const auto* id = message->find("id");
  const auto* version = message->find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return error(id, GuardCode::invalid_request, closes);
  }
  const auto* method_value = message->find("method");
  if (method_value != nullptr && !method_value->is_string()) {
    return error(id, GuardCode::invalid_request, closes);
  }
  const std::string_view method =
      method_value != nullptr ? std::string_view(method_value->as_string()) : std::string_view();

  if (!connected_) {
    if (method_value == nullptr || method != "connect") {
      return error(id, GuardCode::connect_required, true);
    }
    auto nonce = client_nonce(*message);
    if (!nonce || nonce->empty()) return error(id, GuardCode::invalid_connect_nonce, true);
    if (!protocol_supported(*message->find("params"))) {
      return error(id, GuardCode::protocol_mismatch, true);
    }
    nonce_ = std::move(*nonce);
    connected_ = true;
    return std::nullopt;
  }

  if (method == "auth.login" || method == "auth.refresh") {
    auto nonce = client_nonce(*message);
    if (!nonce || !nonce_ || *nonce != *nonce_) {
      return error(id, GuardCode::invalid_connect_nonce, false);
    }
    if (id == nullptr || id->is_null()) return error(id, GuardCode::validation_error, false);
    if (pending_) return error(id, GuardCode::auth_request_in_flight, false);
    pending_ = *id;
  }
  return std::nullopt;
}

void GatewayFrameGuard::gateway_text(std::string_view text) {
  if (!pending_) return;
  auto message = parse_message(text);
  if (!message) return;
  const auto* id = message->find("id");
  if (id == nullptr || !(*id == *pending_)) return;
  pending_.reset();
  if (message->find("error") == nullptr && message->find("result") != nullptr) {
    authenticated_ = true;
    failures_ = 0;
    return;
  }
  if (failures_ < std::numeric_limits<std::uint8_t>::max()) ++failures_;
  authenticated_ = false;
  if (failures_ >= kFailuresBeforeReconnect) connected_ = false;
}

}  // namespace kelto::gateway_listener::frame_guard
