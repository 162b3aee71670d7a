#pragma once

// The proof a system-one engine gives that it is the process the desktop
// launched: HMAC-SHA256, under the engine's 32-byte key, of the canonical
// ASCII text of a message naming the runner's challenge, both ends of the
// connection, the engine's authority scope and a fixed domain label. The
// engine computes the same, so both sides share this code and the label.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control::managed::system_one {

// 31 characters of upper-case letters, digits and hyphens.
inline constexpr std::string_view kProofDomain = "KELTO-SYSTEM-ONE-WORKER-PROOF-1";
static_assert(kProofDomain.size() == 31);

inline constexpr std::string_view kProofPath = "/.well-known/kelto-worker-http-proof";
inline constexpr std::string_view kChallengeHeader = "x-kelto-worker-challenge";
inline constexpr std::string_view kProofContract = "worker-http-v1";

// One end of a connection: the address's text form and the port.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
};

// {"challenge", "client": [address, port], "domain", "scope", "server": [...]}.
[[nodiscard]] json::Value proof_message(std::string_view challenge, const Endpoint& client, const json::Value& scope,
                                        const Endpoint& server);

// Exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool lower_hex_64(std::string_view text) noexcept;

// The lower-case hexadecimal HMAC-SHA256 of the message's canonical ASCII
// text under the key given as 64 lower-case hexadecimal digits. Fails with
// "system_one_local_engine_unqualified" when the key is not of that form or
// the message has no canonical text.
[[nodiscard]] Result<std::string> worker_proof(std::string_view key_hex, const json::Value& message);

}  // namespace kelto::runtime_control::managed::system_one
