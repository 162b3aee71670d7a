#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

#include "kelto_core/sha256.hpp"
#include "kelto_core/text.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"

namespace kelto::runtime_control::managed::worker_preparation_auth {

namespace {

using Refusal = std::unexpected<Reason>;

Refusal refused() { return fail(kAuthInvalid); }

bool lower_hex64(std::string_view text) noexcept { return text::lower_hex(text, 64); }

bool ascii(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return (v != nullptr && v->is_string()) ? &v->as_string() : nullptr;
}

// An object with exactly these members (so none is held twice).
bool exact_members(const json::Value& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object() || value.as_object().size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return value.find(name) != nullptr; });
}

bool member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(object, key);
  return text != nullptr && *text == expected;
}

// The canonical bytes of an object built from the given members. The copy
// is wiped: an answer may hold an HTTP token.
using Members = std::initializer_list<std::pair<std::string_view, const json::Value*>>;

Result<std::string> canonical_of(Members members) {
  json::Value object = json::Object{};
  for (const auto& [key, value] : members) object.push(std::string(key), *value);
  auto written = engine_probe::canonical_ascii(object);
  object.wipe();
  if (!written) return refused();
  return std::move(*written);
}

Result<std::string> digest_of(std::string_view bytes) {
  auto digest = sha256_hex(bytes);
  if (!digest) return refused();
  return std::move(*digest);
}

Result<Bytes32> tag_of(const SecretString& key, std::string_view bytes) {
  auto computation = KELTO_TRY(mac(key));
  if (!computation.update(bytes)) return refused();
  return computation.finish();
}

// The tag a worker presented against the one computed, in constant time.
Status tag_matches(const SecretString& key, std::string_view signed_bytes, std::string_view auth_tag) {
  auto computed = KELTO_TRY(tag_of(key, signed_bytes));
  auto presented = KELTO_TRY(hex_bytes(auth_tag));
  if (!(computed == presented)) return refused();
  return ok();
}

Result<json::Value> signed_answer(const SecretString& key, json::Value answer, Members wrapping) {
  auto bytes = KELTO_TRY(canonical_of(wrapping));
  auto tag = tag_of(key, bytes);
  secure_wipe(bytes);
  if (!tag) return refused();
  answer.push("auth_tag", tag->hex());
  return answer;
}

// The head shared by both answers to a preparation worker, once the key and
// binding are found to be those that verified the request.
Result<json::Value> answer_to(const SecretString& key, const json::Value& binding,
                              const VerifiedWorkerPreparationRequest& verified, std::string_view kind) {
  auto key_id = KELTO_TRY(preparation_key_id(key));
  if (key_id != verified.key_id) return refused();
  auto bytes = KELTO_TRY(binding_bytes(binding));
  auto digest = KELTO_TRY(digest_of(bytes));
  if (digest != verified.binding_digest) return refused();
  json::Value answer = json::Object{};
  answer.push("kind", kind);
  answer.push("contract_version", kContractVersion);
  answer.push("key_id", std::move(key_id));
  answer.push("challenge", verified.challenge);
  answer.push("request_digest", verified.request_digest);
  return answer;
}

Result<json::Value> signed_preparation_answer(const SecretString& key, const json::Value& binding,
                                              json::Value answer) {
  const json::Value domain(kResponseDomain);
  return signed_answer(key, answer, {{"binding", &binding}, {"domain", &domain}, {"response", &answer}});
}

bool reason_code_valid(std::string_view code) noexcept {
  if (code.empty() || code.size() > 96) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

constexpr std::string_view kReport = "worker_preparation_report";
constexpr std::string_view kObserve = "worker_preparation_observe";
constexpr std::string_view kMeasure = "worker_preparation_measure";

// A loopback address written exactly as its standard text form: IPv4 with
// first octet 127, or IPv6 ::1.
bool loopback_address(const json::Value* value) {
  if (value == nullptr || !value->is_string()) return false;
  const std::string& text = value->as_string();
  if (text.size() >= INET6_ADDRSTRLEN) return false;
  char written[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return false;
    return inet_ntop(AF_INET, &v4, written, sizeof written) != nullptr && text == written;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return false;
    return inet_ntop(AF_INET6, &v6, written, sizeof written) != nullptr && text == written;
  }
  return false;
}

bool port_number(const json::Value* value) {
  return value != nullptr && value->kind() == json::Kind::unsigned_integer && value->as_unsigned() >= 1 &&
         value->as_unsigned() <= 65535;
}

bool one_of(const std::string* text, std::initializer_list<std::string_view> allowed) {
  return text != nullptr && std::find(allowed.begin(), allowed.end(), *text) != allowed.end();
}

}  // namespace

Bytes32::Bytes32(Bytes32&& other) noexcept : bytes_(other.bytes_) {
  secure_wipe(other.bytes_.data(), other.bytes_.size());
}

Bytes32& Bytes32::operator=(Bytes32&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    secure_wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

bool Bytes32::operator==(const Bytes32& other) const noexcept {
  return CRYPTO_memcmp(bytes_.data(), other.bytes_.data(), bytes_.size()) == 0;
}

std::string Bytes32::hex() const { return to_hex(bytes_); }

Result<Bytes32> hex_bytes(std::string_view text) {
  if (!lower_hex64(text)) return refused();
  Bytes32 decoded;
  auto value = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i < 32; ++i) {
    decoded.bytes()[i] = static_cast<std::uint8_t>((value(text[2 * i]) << 4) | value(text[2 * i + 1]));
  }
  return decoded;
}

Mac::Mac(Mac&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), ok_(std::exchange(other.ok_, false)) {}

Mac& Mac::operator=(Mac&& other) noexcept {
  if (this != &other) {
    EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_));
    ctx_ = std::exchange(other.ctx_, nullptr);
    ok_ = std::exchange(other.ok_, false);
  }
  return *this;
}

Mac::~Mac() { EVP_MAC_CTX_free(static_cast<EVP_MAC_CTX*>(ctx_)); }

bool Mac::update(std::string_view bytes) noexcept {
  if (!ok_) return false;
  ok_ = EVP_MAC_update(static_cast<EVP_MAC_CTX*>(ctx_), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size()) == 1;
  return ok_;
}

Result<Bytes32> Mac::finish() {
  Bytes32 tag;
  std::size_t length = 0;
  const bool done = ok_ && EVP_MAC_final(static_cast<EVP_MAC_CTX*>(ctx_), tag.bytes().data(), &length,
                                         tag.bytes().size()) == 1;
  ok_ = false;
  if (!done || length != tag.bytes().size()) return refused();
  return tag;
}

Result<Mac> mac(const SecretString& key) {
  auto decoded = KELTO_TRY(hex_bytes(key.reveal()));
  EVP_MAC* algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (algorithm == nullptr) return refused();
  Mac computation;
  computation.ctx_ = EVP_MAC_CTX_new(algorithm);
  EVP_MAC_free(algorithm);
  if (computation.ctx_ == nullptr) return refused();
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                               OSSL_PARAM_construct_end()};
  computation.ok_ = EVP_MAC_init(static_cast<EVP_MAC_CTX*>(computation.ctx_), decoded.bytes().data(),
                                 decoded.bytes().size(), params) == 1;
  if (!computation.ok_) return refused();
  return computation;
}

Result<std::string> preparation_key_id(const SecretString& key) {
  auto decoded = KELTO_TRY(hex_bytes(key.reveal()));
  auto digest = sha256_hex(std::string_view(reinterpret_cast<const char*>(decoded.bytes().data()), 32));
  if (!digest) return refused();
  return std::move(*digest);
}

Result<std::string> binding_bytes(const json::Value& binding) {
  if (!exact_members(binding,
                     {"contract_version", "worker", "preparation_id", "provider_fingerprint", "control_endpoint"}) ||
      !member_is(binding, "contract_version", kContractVersion)) {
    return refused();
  }
  auto bytes = engine_probe::canonical_ascii(binding);
  if (!bytes || bytes->size() > kMaxBindingBytes) return refused();
  return std::move(*bytes);
}

Result<VerifiedWorkerPreparationRequest> verify_request(const SecretString& key, const json::Value& binding,
                                                        std::string_view operation, const json::Value& request,
                                                        std::string_view auth_tag) {
  auto bound = KELTO_TRY(binding_bytes(binding));
  if (operation != kReport && operation != kObserve && operation != kMeasure) return refused();
  if (!request.is_object()) return refused();
  auto key_id = KELTO_TRY(preparation_key_id(key));
  const bool members_fit =
      operation == kReport    ? exact_members(request, {"contract_version", "key_id", "challenge", "report_json"})
      : operation == kObserve ? exact_members(request, {"contract_version", "key_id", "challenge", "report_digest"})
                              : exact_members(request, {"contract_version", "key_id", "challenge"});
  if (!members_fit || !member_is(request, "contract_version", kContractVersion) ||
      !member_is(request, "key_id", key_id)) {
    return refused();
  }
  const std::string* challenge = text_member(request, "challenge");
  if (challenge == nullptr || !lower_hex64(*challenge)) return refused();

  std::string report_digest;
  if (operation == kReport) {
    const std::string* report = text_member(request, "report_json");
    if (report == nullptr || report->empty() || report->size() > kMaxReportBytes || !ascii(*report)) {
      return refused();
    }
    report_digest = KELTO_TRY(digest_of(*report));
  } else if (operation == kObserve) {
    const std::string* named = text_member(request, "report_digest");
    if (named == nullptr || !lower_hex64(*named)) return refused();
    report_digest = *named;
  }

  const json::Value domain(kRequestDomain), name(operation);
  auto signed_bytes = KELTO_TRY(
      canonical_of({{"binding", &binding}, {"domain", &domain}, {"operation", &name}, {"request", &request}}));
  KELTO_TRY_STATUS(tag_matches(key, signed_bytes, auth_tag));
  auto request_digest = KELTO_TRY(digest_of(signed_bytes));
  auto binding_digest = KELTO_TRY(digest_of(bound));
  return VerifiedWorkerPreparationRequest{
      .key_id = std::move(key_id),
      .challenge = *challenge,
      .request_digest = std::move(request_digest),
      .report_digest = std::move(report_digest),
      .binding_digest = std::move(binding_digest),
      .operation = std::string(operation),
  };
}

Result<json::Value> sign_response(const SecretString& key, const json::Value& binding,
                                  const VerifiedWorkerPreparationRequest& verified, std::string_view decision,
                                  std::string_view reason_code) {
  if (verified.operation == kMeasure) return refused();
  if (decision != "waiting" && decision != "promoted" && decision != "rejected") return refused();
  if (!reason_code_valid(reason_code)) return refused();
  auto answer = KELTO_TRY(answer_to(key, binding, verified, "worker_preparation"));
  answer.push("report_digest", verified.report_digest);
  answer.push("decision", decision);
  answer.push("reason_code", reason_code);
  return signed_preparation_answer(key, binding, std::move(answer));
}

Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& binding,
                                          const VerifiedWorkerPreparationRequest& verified,
                                          std::string_view device_id,
                                          std::optional<std::int64_t> resident_gpu_bytes) {
  if (verified.operation != kMeasure) return refused();
  if (device_id != "MTL0" && device_id != "CUDA0") return refused();
  if (resident_gpu_bytes && (device_id != "CUDA0" || *resident_gpu_bytes <= 0)) return refused();
  auto answer = KELTO_TRY(answer_to(key, binding, verified, "worker_preparation_measurement"));
  answer.push("device_id", device_id);
  if (resident_gpu_bytes) {
    answer.push("resident_gpu_bytes", static_cast<std::uint64_t>(*resident_gpu_bytes));
    answer.push("source", "owned_cuda_process_memory");
    answer.push("reason_code", "managed_preparation_residency_measured");
  } else {
    answer.push("resident_gpu_bytes", nullptr);
    answer.push("source", nullptr);
    answer.push("reason_code", "managed_preparation_residency_unavailable");
  }
  return signed_preparation_answer(key, binding, std::move(answer));
}

std::optional<std::int64_t> resident_bytes(const GpuSample& sample) noexcept {
  if (!sample.verified || !sample.measured_bytes ||
      *sample.measured_bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*sample.measured_bytes);
}

Result<std::string> verify_worker_http_authority_request(const SecretString& key, std::string_view session_id,
                                                         const json::Value& request, std::string_view auth_tag) {
  if (!exact_members(request, {"contract_version", "service", "lane", "endpoint", "expected_receipt_digest",
                               "challenge", "connection"}) ||
      !member_is(request, "contract_version", kHttpAuthorityContract) ||
      !one_of(text_member(request, "service"), {"stt", "tts", "llama"}) ||
      !one_of(text_member(request, "lane"), {"main", "media", "embedding", "extractor", "system_one"})) {
    return refused();
  }
  const std::string* endpoint = text_member(request, "endpoint");
  if (endpoint == nullptr || endpoint->empty() || endpoint->size() > 512 || !ascii(*endpoint)) return refused();
  if (session_id.empty() || session_id.size() > 128 || !ascii(session_id)) return refused();
  const std::string* challenge = text_member(request, "challenge");
  if (challenge == nullptr || !lower_hex64(*challenge)) return refused();
  const json::Value* expected = request.find("expected_receipt_digest");
  if (!expected->is_null() && !(expected->is_string() && lower_hex64(expected->as_string()))) return refused();
  const json::Value& connection = *request.find("connection");
  if (!exact_members(connection, {"client_ip", "client_port", "server_ip", "server_port"}) ||
      !loopback_address(connection.find("client_ip")) || !loopback_address(connection.find("server_ip")) ||
      !port_number(connection.find("client_port")) || !port_number(connection.find("server_port"))) {
    return refused();
  }
  const json::Value domain(kHttpAuthorityRequestDomain), session(session_id);
  auto signed_bytes =
      KELTO_TRY(canonical_of({{"domain", &domain}, {"request", &request}, {"session_id", &session}}));
  KELTO_TRY_STATUS(tag_matches(key, signed_bytes, auth_tag));
  return digest_of(signed_bytes);
}

Result<json::Value> sign_worker_http_authority_response(const SecretString& key, std::string_view session_id,
                                                        std::string_view request_digest,
                                                        std::string_view challenge, const json::Value& scope,
                                                        const SecretString& token) {
  if (!lower_hex64(request_digest) || !lower_hex64(challenge) || !lower_hex64(token.reveal())) return refused();
  if (!exact_members(scope, {"contract_version", "service", "lane", "endpoint", "session_id", "receipt", "pid"}) ||
      !one_of(text_member(scope, "contract_version"), {"worker-http-v1", "llama-api-key-v1"}) ||
      !member_is(scope, "session_id", session_id)) {
    return refused();
  }
  const json::Value* pid = scope.find("pid");
  if (pid->kind() != json::Kind::unsigned_integer || pid->as_unsigned() < 1 || pid->as_unsigned() > 4294967295u) {
    return refused();
  }
  json::Value answer = json::Object{};
  answer.push("kind", "worker_http_authority");
  answer.push("contract_version", kHttpAuthorityContract);
  answer.push("challenge", challenge);
  answer.push("request_digest", request_digest);
  answer.push("scope", scope);
  answer.push("token", token.reveal());
  const json::Value domain(kHttpAuthorityResponseDomain), session(session_id);
  auto signed_object =
      signed_answer(key, answer, {{"domain", &domain}, {"response", &answer}, {"session_id", &session}});
  answer.wipe();
  return signed_object;
}

}  // namespace kelto::runtime_control::managed::worker_preparation_auth
