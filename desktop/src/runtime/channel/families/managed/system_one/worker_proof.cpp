#include "runtime/channel/families/managed/system_one/worker_proof.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <span>

#include "kelto_core/secret.hpp"
#include "kelto_core/text.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"

namespace kelto::runtime_control::managed::system_one {

namespace {

constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";

json::Value endpoint_value(const Endpoint& end) {
  return json::Array{json::Value(end.address), json::Value(static_cast<std::uint64_t>(end.port))};
}

}  // namespace

json::Value proof_message(std::string_view challenge, const Endpoint& client, const json::Value& scope,
                          const Endpoint& server) {
  json::Value message = json::Object{};
  message.push("challenge", std::string(challenge));
  message.push("client", endpoint_value(client));
  message.push("domain", std::string(kProofDomain));
  message.push("scope", scope);
  message.push("server", endpoint_value(server));
  return message;
}

bool lower_hex_64(std::string_view text) noexcept {
  return text::lower_hex(text, 64);
}

Result<std::string> worker_proof(std::string_view key_hex, const json::Value& message) {
  if (!lower_hex_64(key_hex)) return fail(kUnqualified);
  auto text = engine_probe::canonical_ascii(message);
  if (!text) return fail(kUnqualified);
  auto key = from_hex(key_hex);
  if (!key) return fail(kUnqualified);
  SecretString held = SecretString::take(*key);
  std::array<unsigned char, EVP_MAX_MD_SIZE> tag{};
  unsigned int tag_size = 0;
  const auto* mac = HMAC(EVP_sha256(), held.reveal().data(), static_cast<int>(held.size()),
                         reinterpret_cast<const unsigned char*>(text->data()), text->size(), tag.data(), &tag_size);
  if (mac == nullptr || tag_size != 32) return fail(kUnqualified);
  std::string hex = to_hex(std::span<const std::uint8_t>(tag.data(), tag_size));
  secure_wipe(tag.data(), tag.size());
  return hex;
}

}  // namespace kelto::runtime_control::managed::system_one
