#pragma once

// Person proofs. Some backend requests may only be made for the person at
// the desk (resolving an approval, changing permissions, ...): the desktop
// signs such a request with a P-256 key that never leaves the process, and
// the proof header binds the request's operation, method, path, canonical
// query and body digest to one audience (a runtime session), a time and a
// single-use nonce. The backend learns the public keys at start
// (`public_keys_environment_value`) and checks the header; the desktop can
// check it too (`PersonProofVerifier`).

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::person_proof {

// Why signing or building a verifier failed.
struct ProofError {
  enum class Kind : std::uint8_t {
    invalid_field,  // `field` names the offending input
    entropy,        // the entropy source failed
    clock,          // the system time lies before the epoch (or overflows)
  };
  Kind kind = Kind::invalid_field;
  // "operation", "method", "path", "query", "body_sha256", "audience",
  // "nonce" or "keys" for an invalid field; empty otherwise.
  std::string field;

  friend bool operator==(const ProofError&, const ProofError&) = default;
};

template <class T>
using ProofResult = std::expected<T, ProofError>;

inline constexpr std::int64_t kWindowMs = 30'000;
inline constexpr std::size_t kNonceMemoryCapacity = 16'384;
inline constexpr std::string_view kDesktopPrincipal = "person:desktop";

// What a proof covers.
struct PersonProofRequest {
  std::string operation;
  std::string method;
  std::string path;
  std::string query;
  std::string body_sha256;

  // Checks the fields in declaration order; the first that fails is named.
  [[nodiscard]] ProofResult<void> validate() const;
};

// SHA-256 of the body as 64 lower-case hex digits.
[[nodiscard]] std::string body_digest(std::span<const std::uint8_t> body);
[[nodiscard]] std::string body_digest(std::string_view body);

// 16 to 64 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] bool is_audience(std::string_view text) noexcept;
[[nodiscard]] bool is_token(std::string_view text) noexcept;
// 1 to 64 characters: a-z first, then a-z 0-9 _ .
[[nodiscard]] bool is_operation(std::string_view text) noexcept;
// Exactly the operations that only a person may perform.
[[nodiscard]] bool is_person_operation(std::string_view operation) noexcept;

// URL-safe base64 without padding of `bytes` fresh random bytes.
[[nodiscard]] ProofResult<std::string> random_token(std::size_t bytes);
// A fresh audience: 24 random bytes (32 characters).
[[nodiscard]] ProofResult<std::string> new_audience();

// The query split at "&", empty pieces dropped, sorted bytewise, rejoined.
[[nodiscard]] std::string canonical_query(std::string_view query);
// The ten lines a signature covers, joined with line feeds.
[[nodiscard]] std::string signing_message(std::string_view audience, std::string_view key_id,
                                          const PersonProofRequest& request, std::uint64_t time_ms,
                                          std::string_view nonce);

// An opaque P-256 key held by OpenSSL; copies share it.
struct KeyHandle;

// A public key a verifier accepts.
struct PersonKey {
  std::string key_id;
  std::string principal;
  std::shared_ptr<const KeyHandle> public_key;
};

class PersonSigner {
 public:
  // A fresh key from the operating system's random source.
  [[nodiscard]] static ProofResult<PersonSigner> generate(std::string principal);
  // A signer over a known 32-byte private scalar (big-endian); fails with
  // the invalid field "keys" for a scalar outside the curve's range.
  [[nodiscard]] static ProofResult<PersonSigner> from_signing_key(
      std::span<const std::uint8_t, 32> scalar, std::string principal);

  [[nodiscard]] const std::string& key_id() const noexcept { return key_id_; }
  [[nodiscard]] const std::string& principal() const noexcept { return principal_; }
  [[nodiscard]] PersonKey person_key() const;
  // The uncompressed SEC1 point in URL-safe base64 without padding.
  [[nodiscard]] const std::string& public_key_b64url() const noexcept { return public_key_text_; }

  [[nodiscard]] ProofResult<std::string> sign(std::string_view audience,
                                              const PersonProofRequest& request,
                                              std::uint64_t time_ms, std::string_view nonce) const;
  // Now, with an 18-byte nonce.
  [[nodiscard]] ProofResult<std::string> sign_now(std::string_view audience,
                                                  const PersonProofRequest& request) const;

 private:
  PersonSigner() = default;
  static PersonSigner over(std::shared_ptr<const KeyHandle> key,
                           std::span<const std::uint8_t> public_point, std::string principal);
  std::shared_ptr<const KeyHandle> key_;
  std::string key_id_;
  std::string principal_;
  std::string public_key_text_;
};

struct VerifiedPersonProof {
  std::string principal;
  std::string key_id;
  std::string operation;
};

// Checks proof headers for one audience. Shareable between threads: only
// the nonce memory changes, behind its own lock.
class PersonProofVerifier {
 public:
  // `nonce_capacity` is the size of the nonce memory; only tests choose
  // another than the default.
  [[nodiscard]] static ProofResult<PersonProofVerifier> create(
      std::string audience, std::vector<PersonKey> keys,
      std::size_t nonce_capacity = kNonceMemoryCapacity);

  // Reason codes: "person_proof_required", "person_proof_invalid",
  // "person_proof_scope_mismatch", "person_proof_expired",
  // "person_proof_replayed", "person_proof_unavailable".
  [[nodiscard]] Result<VerifiedPersonProof> verify(std::optional<std::string_view> header,
                                                   const PersonProofRequest& request) const;
  [[nodiscard]] Result<VerifiedPersonProof> verify_at(std::optional<std::string_view> header,
                                                      const PersonProofRequest& request,
                                                      std::int64_t now_ms) const;

 private:
  struct NonceMemory;
  PersonProofVerifier() = default;
  std::string audience_;
  std::vector<PersonKey> keys_;
  std::shared_ptr<NonceMemory> nonces_;
  std::size_t nonce_capacity_ = kNonceMemoryCapacity;
};

// One line of sorted, compact JSON: {"audience":...,"keys":[{"key_id":...,
// "principal":...,"public_key":...},...]}, the signers in the order given.
[[nodiscard]] std::string public_keys_environment_value(
    std::string_view audience, std::span<const PersonSigner* const> signers);

}  // namespace kelto::person_proof
