#include "kelto_person_proof/person_proof.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <deque>
#include <utility>

#include "kelto_core/json.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"

namespace kelto::person_proof {

struct KeyHandle {
  EVP_PKEY* key = nullptr;
  KeyHandle() = default;
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;
  // The private scalar is cleared by OpenSSL when the key is freed.
  ~KeyHandle() { EVP_PKEY_free(key); }
};

struct PersonProofVerifier::NonceMemory {
  struct Entry {
    std::string nonce;
    std::int64_t time_ms = 0;
  };
  Guarded<std::deque<Entry>> entries;
};

namespace {

// The first line of every signing message: a fixed domain separator.
constexpr std::string_view kDomain = "JWFPK-WDSEKW-UBHRL-E6";
constexpr std::string_view kHeaderVersion = "v1";
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kSignatureChars = 86;
constexpr std::size_t kPointBytes = 65;

// The order of the P-256 group, big-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

constexpr std::string_view kPersonOperations[] = {
    "approval.resolve",
    "plan_review.resolve",
    "user_input.resolve",
    "mcp_question.respond",
    "chat.permission_mode.set",
    "chat.command_access.review",
    "chat.command_access.set",
    "chat.connector_access.review",
    "chat.connector_access.set",
    "chat.command.run",
    "chat.command.review",
    "chat.command.stop",
    "chat.command.resize",
    "chat.message.send",
    "chat.message.steer",
    "run.continue",
    "hooks.manage",
    "delegation.control",
    "plugins.manage",
    "skills.manage",
    "library.manage",
    "imports.apply",
    "connectors.manage",
    "credentials.manage",
    "provider_auth.manage",
    "workspace.attach",
    "projects.create_confirm",
    "profile.reset",
    "profile.password.change",
    "profile.restrictions.manage",
    "knowledge.manage",
    "memory.reset",
    "personalization.set",
    "diagnostics.preferences.set",
    "diagnostics.export",
    "settings.run_configuration.set",
    "chat.run_preset.set",
    "relay.enroll",
    "ios.owner_session.create",
    "ios.device_key.pin",
    "computer_use.settings.set",
    "browser.site_permissions.set",
    "command_policy.review",
    "command_policy.manage",
    "command_network_credentials.review",
    "command_network_credentials.manage",
    "local_client.grant.manage",
    "wake_up.manage",
    "command_boundary.windows_setup",
};

std::shared_ptr<const KeyHandle> owned(EVP_PKEY* key) {
  auto handle = std::make_shared<KeyHandle>();
  handle->key = key;
  return handle;
}

ProofError invalid(std::string_view field) {
  return ProofError{ProofError::Kind::invalid_field, std::string(field)};
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

bool lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

int b64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict decoding: only the URL-safe alphabet, no padding, and the unused
// low bits of the last character must be zero, so one value has one text.
std::optional<std::vector<std::uint8_t>> b64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64url_value(c);
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

bool fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t piece = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, piece) != 0) return false;
    done += piece;
  }
  return true;
}

ProofResult<std::uint64_t> now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::unexpected(ProofError{ProofError::Kind::clock, {}});
  return static_cast<std::uint64_t>(ms);
}

std::string hex_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return to_hex(digest);
}

std::string key_id_of(std::span<const std::uint8_t> point) { return hex_digest(point).substr(0, 16); }

// The uncompressed SEC1 encoding of a key's public point.
std::optional<std::array<std::uint8_t, kPointBytes>> public_point(EVP_PKEY* key) {
  std::array<std::uint8_t, kPointBytes> point{};
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &length) != 1 ||
      length != kPointBytes || point[0] != 0x04) {
    return std::nullopt;
  }
  return point;
}

// A P-256 key from parameters: the public point and, for a signer, the
// private scalar.
EVP_PKEY* key_from_parts(std::span<const std::uint8_t> point, const BIGNUM* scalar) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  if (builder == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  do {
    if (OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      break;
    }
    if (scalar != nullptr && OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, scalar) != 1) break;
    params = OSSL_PARAM_BLD_to_param(builder);
    if (params == nullptr) break;
    ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1) break;
    const int selection = scalar != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY;
    if (EVP_PKEY_fromdata(ctx, &key, selection, params) != 1) key = nullptr;
  } while (false);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return key;
}

// A scalar in [1, n-1], compared big-endian.
bool in_group_range(std::span<const std::uint8_t> value) {
  if (std::all_of(value.begin(), value.end(), [](std::uint8_t b) { return b == 0; })) return false;
  return std::lexicographical_compare(value.begin(), value.end(), kGroupOrder.begin(), kGroupOrder.end());
}

// DER as OpenSSL produces it, to the fixed 64-byte form r || s.
std::optional<std::array<std::uint8_t, kSignatureBytes>> fixed_signature(
    std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  if (sig == nullptr) return std::nullopt;
  std::array<std::uint8_t, kSignatureBytes> out{};
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  const bool ok = BN_bn2binpad(r, out.data(), 32) == 32 && BN_bn2binpad(s, out.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::uint8_t>> der_signature(std::span<const std::uint8_t, kSignatureBytes> fixed) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return std::nullopt;
  BIGNUM* r = BN_bin2bn(fixed.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(fixed.data() + 32, 32, nullptr);
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (length <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

bool verify_signature(EVP_PKEY* key, std::string_view message,
                      std::span<const std::uint8_t, kSignatureBytes> fixed) {
  auto der = der_signature(fixed);
  if (!der) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, der->data(), der->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The seven parts of a header, in their fixed order.
struct HeaderParts {
  std::string_view key_id;
  std::string_view audience;
  std::string_view operation;
  std::uint64_t time_ms = 0;
  std::string_view nonce;
  std::array<std::uint8_t, kSignatureBytes> signature{};
};

bool white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && white_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<HeaderParts> parse_header(std::string_view header) {
  constexpr std::string_view kPrefixes[] = {"", "key=", "aud=", "op=", "ts=", "nonce=", "sig="};
  std::array<std::string_view, 7> parts;
  std::size_t count = 0;
  while (true) {
    const auto semicolon = header.find(';');
    if (count == parts.size()) return std::nullopt;
    parts[count++] = header.substr(0, semicolon);
    if (semicolon == std::string_view::npos) break;
    header.remove_prefix(semicolon + 1);
  }
  if (count != parts.size() || parts[0] != kHeaderVersion) return std::nullopt;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!parts[i].starts_with(kPrefixes[i])) return std::nullopt;
    parts[i].remove_prefix(kPrefixes[i].size());
  }
  HeaderParts out;
  out.key_id = parts[1];
  out.audience = parts[2];
  out.operation = parts[3];
  out.nonce = parts[5];
  if (out.key_id.size() != 16 || !lower_hex(out.key_id)) return std::nullopt;
  if (!is_audience(out.audience) || !is_operation(out.operation) || !is_token(out.nonce)) {
    return std::nullopt;
  }
  const std::string_view time = parts[4];
  if (time.empty() || time.size() > 16 ||
      !std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::from_chars(time.data(), time.data() + time.size(), out.time_ms);
  if (parts[6].size() != kSignatureChars) return std::nullopt;
  auto signature = b64url_decode(parts[6]);
  if (!signature || signature->size() != kSignatureBytes) return std::nullopt;
  std::copy(signature->begin(), signature->end(), out.signature.begin());
  if (!in_group_range(std::span(out.signature).first(32)) ||
      !in_group_range(std::span(out.signature).last(32))) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

ProofResult<void> PersonProofRequest::validate() const {
  if (!is_operation(operation)) return std::unexpected(invalid("operation"));
  if (method.empty() || method.size() > 16 ||
      !std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return std::unexpected(invalid("method"));
  }
  if (path.empty() || path.size() > 2048 || path.front() != '/' || !visible_ascii(path)) {
    return std::unexpected(invalid("path"));
  }
  if (query.size() > 4096 || !visible_ascii(query)) return std::unexpected(invalid("query"));
  if (body_sha256.size() != 64 || !lower_hex(body_sha256)) return std::unexpected(invalid("body_sha256"));
  return {};
}

std::string body_digest(std::span<const std::uint8_t> body) { return hex_digest(body); }

std::string body_digest(std::string_view body) {
  return hex_digest(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
}

bool is_audience(std::string_view text) noexcept { return is_token(text); }

bool is_token(std::string_view text) noexcept {
  return text.size() >= 16 && text.size() <= 64 && std::all_of(text.begin(), text.end(), token_char);
}

bool is_operation(std::string_view text) noexcept {
  if (text.empty() || text.size() > 64 || text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

bool is_person_operation(std::string_view operation) noexcept {
  return std::find(std::begin(kPersonOperations), std::end(kPersonOperations), operation) !=
         std::end(kPersonOperations);
}

ProofResult<std::string> random_token(std::size_t bytes) {
  std::vector<std::uint8_t> buffer(bytes);
  if (!fill_random(buffer)) {
    secure_wipe(buffer.data(), buffer.size());
    return std::unexpected(ProofError{ProofError::Kind::entropy, {}});
  }
  std::string text = b64url_encode(buffer);
  secure_wipe(buffer.data(), buffer.size());
  return text;
}

ProofResult<std::string> new_audience() { return random_token(24); }

std::string canonical_query(std::string_view query) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    if (!piece.empty()) pieces.push_back(piece);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  std::sort(pieces.begin(), pieces.end());
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out.push_back('&');
    out.append(pieces[i]);
  }
  return out;
}

std::string signing_message(std::string_view audience, std::string_view key_id,
                            const PersonProofRequest& request, std::uint64_t time_ms,
                            std::string_view nonce) {
  std::string out;
  const std::string query = canonical_query(request.query);
  for (std::string_view line : {kDomain, audience, key_id, std::string_view(request.operation),
                                std::string_view(request.method), std::string_view(request.path),
                                std::string_view(query), std::string_view(request.body_sha256)}) {
    out.append(line);
    out.push_back('\n');
  }
  out.append(std::to_string(time_ms));
  out.push_back('\n');
  out.append(nonce);
  return out;
}

PersonSigner PersonSigner::over(std::shared_ptr<const KeyHandle> key,
                                std::span<const std::uint8_t> public_point, std::string principal) {
  PersonSigner signer;
  signer.key_ = std::move(key);
  signer.key_id_ = key_id_of(public_point);
  signer.principal_ = std::move(principal);
  signer.public_key_text_ = b64url_encode(public_point);
  return signer;
}

ProofResult<PersonSigner> PersonSigner::generate(std::string principal) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) return std::unexpected(ProofError{ProofError::Kind::entropy, {}});
  auto handle = owned(key);
  auto point = public_point(key);
  if (!point) return std::unexpected(ProofError{ProofError::Kind::entropy, {}});
  return over(std::move(handle), *point, std::move(principal));
}

ProofResult<PersonSigner> PersonSigner::from_signing_key(std::span<const std::uint8_t, 32> scalar,
                                                         std::string principal) {
  if (!in_group_range(scalar)) return std::unexpected(invalid("keys"));
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* secret = BN_secure_new();
  EC_POINT* public_point_value = group != nullptr ? EC_POINT_new(group) : nullptr;
  std::array<std::uint8_t, kPointBytes> point{};
  EVP_PKEY* key = nullptr;
  if (group != nullptr && secret != nullptr && public_point_value != nullptr &&
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), secret) != nullptr &&
      EC_POINT_mul(group, public_point_value, secret, nullptr, nullptr, nullptr) == 1 &&
      EC_POINT_point2oct(group, public_point_value, POINT_CONVERSION_UNCOMPRESSED, point.data(),
                         point.size(), nullptr) == point.size()) {
    key = key_from_parts(point, secret);
  }
  EC_POINT_free(public_point_value);
  BN_clear_free(secret);
  EC_GROUP_free(group);
  if (key == nullptr) return std::unexpected(invalid("keys"));
  return over(owned(key), point, std::move(principal));
}

PersonKey PersonSigner::person_key() const { return PersonKey{key_id_, principal_, key_}; }

ProofResult<std::string> PersonSigner::sign(std::string_view audience, const PersonProofRequest& request,
                                            std::uint64_t time_ms, std::string_view nonce) const {
  if (auto valid = request.validate(); !valid) return std::unexpected(valid.error());
  if (!is_audience(audience)) return std::unexpected(invalid("audience"));
  if (!is_token(nonce)) return std::unexpected(invalid("nonce"));
  const std::string message = signing_message(audience, key_id_, request, time_ms, nonce);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::unexpected(ProofError{ProofError::Kind::entropy, {}});
  std::vector<std::uint8_t> der(80);
  std::size_t length = der.size();
  const bool signed_ok =
      EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->key) == 1 &&
      EVP_DigestSign(ctx, der.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // Signing draws a fresh per-signature secret; a failure here is the
  // random source's.
  if (!signed_ok) return std::unexpected(ProofError{ProofError::Kind::entropy, {}});
  auto fixed = fixed_signature(std::span(der).first(length));
  if (!fixed) return std::unexpected(ProofError{ProofError::Kind::entropy, {}});

  std::string header(kHeaderVersion);
  header += ";key=";
  header += key_id_;
  header += ";aud=";
  header += audience;
  header += ";op=";
  header += request.operation;
  header += ";ts=";
  header += std::to_string(time_ms);
  header += ";nonce=";
  header += nonce;
  header += ";sig=";
  header += b64url_encode(*fixed);
  return header;
}

ProofResult<std::string> PersonSigner::sign_now(std::string_view audience,
                                                const PersonProofRequest& request) const {
  auto time = now_ms();
  if (!time) return std::unexpected(time.error());
  auto nonce = random_token(18);
  if (!nonce) return std::unexpected(nonce.error());
  return sign(audience, request, *time, *nonce);
}

ProofResult<PersonProofVerifier> PersonProofVerifier::create(std::string audience,
                                                             std::vector<PersonKey> keys,
                                                             std::size_t nonce_capacity) {
  if (!is_audience(audience)) return std::unexpected(invalid("audience"));
  if (keys.empty()) return std::unexpected(invalid("keys"));
  for (const auto& key : keys) {
    if (!key.public_key || key.public_key->key == nullptr) return std::unexpected(invalid("keys"));
  }
  PersonProofVerifier verifier;
  verifier.audience_ = std::move(audience);
  verifier.keys_ = std::move(keys);
  verifier.nonces_ = std::make_shared<NonceMemory>();
  verifier.nonce_capacity_ = nonce_capacity;
  return verifier;
}

Result<VerifiedPersonProof> PersonProofVerifier::verify(std::optional<std::string_view> header,
                                                        const PersonProofRequest& request) const {
  auto now = now_ms();
  if (!now) return fail("person_proof_expired");
  return verify_at(header, request, static_cast<std::int64_t>(*now));
}

Result<VerifiedPersonProof> PersonProofVerifier::verify_at(std::optional<std::string_view> header,
                                                           const PersonProofRequest& request,
                                                           std::int64_t now) const {
  if (!header || header->empty()) return fail("person_proof_required");
  auto parts = parse_header(trim(*header));
  if (!parts) return fail("person_proof_invalid");
  if (!request.validate()) return fail("person_proof_invalid");
  if (parts->audience != audience_ || parts->operation != request.operation) {
    return fail("person_proof_scope_mismatch");
  }
  const auto key = std::find_if(keys_.begin(), keys_.end(),
                                [&](const PersonKey& k) { return k.key_id == parts->key_id; });
  if (key == keys_.end()) return fail("person_proof_invalid");
  const auto time = static_cast<std::int64_t>(parts->time_ms);  // at most 16 digits: fits
  const std::int64_t distance = now > time ? now - time : time - now;
  if (distance > kWindowMs) return fail("person_proof_expired");
  const std::string message =
      signing_message(parts->audience, parts->key_id, request, parts->time_ms, parts->nonce);
  if (!verify_signature(key->public_key->key, message, parts->signature)) {
    return fail("person_proof_invalid");
  }

  auto memory = nonces_->entries.lock("person_proof_invalid");
  if (!memory) return fail(memory.error());
  auto& entries = **memory;
  const std::int64_t cutoff = std::max<std::int64_t>(0, now - 2 * kWindowMs);
  while (!entries.empty() && entries.front().time_ms < cutoff) entries.pop_front();
  for (const auto& entry : entries) {
    if (entry.nonce == parts->nonce) return fail("person_proof_replayed");
  }
  if (entries.size() >= nonce_capacity_) return fail("person_proof_unavailable");
  entries.push_back({std::string(parts->nonce), now});
  return VerifiedPersonProof{key->principal, key->key_id, request.operation};
}

std::string public_keys_environment_value(std::string_view audience,
                                          std::span<const PersonSigner* const> signers) {
  json::Array keys;
  for (const PersonSigner* signer : signers) {
    json::Value entry = json::Object{};
    entry.push("key_id", signer->key_id());
    entry.push("principal", signer->principal());
    entry.push("public_key", signer->public_key_b64url());
    keys.push_back(std::move(entry));
  }
  json::Value value = json::Object{};
  value.push("audience", std::string(audience));
  value.push("keys", std::move(keys));
  return json::write(value);
}

}  // namespace kelto::person_proof
