#pragma once

// The signed control requests of preparation workers and of worker HTTP
// lanes. A worker holds no lane token: it signs each request with an
// HMAC-SHA-256 tag over the canonical ASCII JSON of the request wrapped with
// a domain tag (and, for a preparation, the fixed description of that
// preparation, its binding), and the desktop answers with a record signed
// the same way under the same key. The functions are pure: they read their
// arguments, keep nothing and touch no file. Keys and decoded tags live in
// buffers wiped when dropped; none of them ever reaches a reason code.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::worker_preparation_auth {

inline constexpr std::string_view kContractVersion = "worker-preparation-v1";
inline constexpr std::string_view kRequestDomain = "KELTO-WORKER-PREPARATION-REQUEST-V1";
inline constexpr std::string_view kResponseDomain = "KELTO-WORKER-PREPARATION-RESPONSE-V1";
inline constexpr std::string_view kHttpAuthorityContract = "worker-http-authority-read-v1";
inline constexpr std::string_view kHttpAuthorityRequestDomain = "KELTO-WORKER-HTTP-AUTHORITY-REQUEST-V1";
inline constexpr std::string_view kHttpAuthorityResponseDomain = "KELTO-WORKER-HTTP-AUTHORITY-RESPONSE-V1";
// Every refusal of this module.
inline constexpr std::string_view kAuthInvalid = "worker_preparation_auth_invalid";
inline constexpr std::size_t kMaxBindingBytes = 8192;
inline constexpr std::size_t kMaxReportBytes = 16384;

// 32 bytes (a decoded key or tag), zeroed when dropped.
class Bytes32 {
 public:
  Bytes32() = default;
  Bytes32(const Bytes32&) = delete;
  Bytes32& operator=(const Bytes32&) = delete;
  Bytes32(Bytes32&& other) noexcept;
  Bytes32& operator=(Bytes32&& other) noexcept;
  ~Bytes32() { secure_wipe(bytes_.data(), bytes_.size()); }

  [[nodiscard]] std::array<std::uint8_t, 32>& bytes() noexcept { return bytes_; }
  [[nodiscard]] const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }
  // Constant time.
  [[nodiscard]] bool operator==(const Bytes32& other) const noexcept;
  // Lower-case hexadecimal.
  [[nodiscard]] std::string hex() const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// Exactly 64 lower-case hexadecimal digits (upper case refused), decoded.
[[nodiscard]] Result<Bytes32> hex_bytes(std::string_view text);

// An HMAC-SHA-256 computation keyed with the 32 decoded bytes of a key.
class Mac {
 public:
  Mac(Mac&& other) noexcept;
  Mac& operator=(Mac&& other) noexcept;
  Mac(const Mac&) = delete;
  Mac& operator=(const Mac&) = delete;
  ~Mac();

  // False once any step failed; then `finish` fails too.
  bool update(std::string_view bytes) noexcept;
  // The tag of everything fed; ends the computation.
  [[nodiscard]] Result<Bytes32> finish();

 private:
  friend Result<Mac> mac(const SecretString& key);
  Mac() = default;
  void* ctx_ = nullptr;  // the library's MAC context
  bool ok_ = false;
};

[[nodiscard]] Result<Mac> mac(const SecretString& key);

// The lower-case hexadecimal SHA-256 of the key's 32 decoded bytes: the name
// a worker gives its key on the channel, where the key itself never goes.
[[nodiscard]] Result<std::string> preparation_key_id(const SecretString& key);

// The canonical bytes of a binding: an object of exactly the five members
// contract_version ("worker-preparation-v1"), worker, preparation_id,
// provider_fingerprint and control_endpoint, at most 8,192 bytes written.
// The values other than the contract version are the supervisor's own and
// are not examined.
[[nodiscard]] Result<std::string> binding_bytes(const json::Value& binding);

// Checks a worker's "worker_preparation_report", "_observe" or "_measure"
// request and its tag (the envelope's auth_token) under the preparation's key
// and binding.
[[nodiscard]] Result<VerifiedWorkerPreparationRequest> verify_request(const SecretString& key,
                                                                      const json::Value& binding,
                                                                      std::string_view operation,
                                                                      const json::Value& request,
                                                                      std::string_view auth_tag);

// The signed answer to a verified report or observation: decision "waiting",
// "promoted" or "rejected" with a reason code of 1 to 96 characters from
// letters, digits, "-", "." and "_". Refused when the key or binding is not
// the one that verified the request.
[[nodiscard]] Result<json::Value> sign_response(const SecretString& key, const json::Value& binding,
                                                const VerifiedWorkerPreparationRequest& verified,
                                                std::string_view decision, std::string_view reason_code);

// The signed answer to a verified measurement on "MTL0" or "CUDA0". A
// resident byte count is given only for "CUDA0" and only when positive;
// without one the answer says the residency is unavailable.
[[nodiscard]] Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& binding,
                                                        const VerifiedWorkerPreparationRequest& verified,
                                                        std::string_view device_id,
                                                        std::optional<std::int64_t> resident_gpu_bytes);

// The resident byte count a GPU sample vouches for: a verified measurement
// that fits the answer's integer, else none.
[[nodiscard]] std::optional<std::int64_t> resident_bytes(const GpuSample& sample) noexcept;

// Checks a "worker_http_authority" request (its seven members, loopback
// connection addresses in their standard text form) and its tag under the
// session's worker HTTP authority key; gives the lower-case hexadecimal
// SHA-256 of the signed request bytes.
[[nodiscard]] Result<std::string> verify_worker_http_authority_request(const SecretString& key,
                                                                       std::string_view session_id,
                                                                       const json::Value& request,
                                                                       std::string_view auth_tag);

// The signed answer carrying an instance's scope and HTTP token.
[[nodiscard]] Result<json::Value> sign_worker_http_authority_response(const SecretString& key,
                                                                      std::string_view session_id,
                                                                      std::string_view request_digest,
                                                                      std::string_view challenge,
                                                                      const json::Value& scope,
                                                                      const SecretString& token);

}  // namespace kelto::runtime_control::managed::worker_preparation_auth
