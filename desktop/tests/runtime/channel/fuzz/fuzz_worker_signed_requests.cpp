// Fuzz target: the readers of workers' signed requests. The input is one
// JSON value read as a preparation worker's request under each operation and
// as a worker HTTP authority request, once with a tag that cannot match and
// once with the tag a worker holding the key would send, so the checks after
// the tag are reached too. Every refusal carries the one reason code; what is
// accepted can be answered, and verifies alike a second time.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/channel/families/managed/canonical_ascii.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace {

using namespace kelto;
using namespace kelto::runtime_control::managed;
namespace auth = worker_preparation_auth;

const SecretString kKey("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

json::Value binding() {
  json::Value b = json::Object{};
  b.push("contract_version", auth::kContractVersion);
  b.push("worker", json::Object{});
  b.push("preparation_id", "0123456789abcdef0123456789abcdef");
  b.push("provider_fingerprint", std::string(64, 'c'));
  b.push("control_endpoint", "127.0.0.1:5000");
  return b;
}

std::string tag_over(const json::Value& wrapped) {
  auto bytes = engine_probe::canonical_ascii(wrapped);
  if (!bytes) return std::string(64, '0');
  auto computation = auth::mac(kKey);
  if (!computation || !computation->update(*bytes)) std::abort();
  auto tag = computation->finish();
  if (!tag) std::abort();
  return tag->hex();
}

void expect_refusal_code(const Reason& reason) {
  if (reason.code() != auth::kAuthInvalid) std::abort();
}

void preparation(const json::Value& bound, std::string_view operation, const json::Value& request) {
  json::Value wrapped = json::Object{};
  wrapped.push("binding", bound);
  wrapped.push("domain", auth::kRequestDomain);
  wrapped.push("operation", operation);
  wrapped.push("request", request);
  for (const std::string& tag : {std::string(64, 'f'), tag_over(wrapped)}) {
    auto verified = auth::verify_request(kKey, bound, operation, request, tag);
    if (!verified) {
      expect_refusal_code(verified.error());
      continue;
    }
    auto again = auth::verify_request(kKey, bound, operation, request, tag);
    if (!again || again->request_digest != verified->request_digest) std::abort();
    auto answer = operation == "worker_preparation_measure"
                      ? auth::sign_measure_response(kKey, bound, *verified, "MTL0", std::nullopt)
                      : auth::sign_response(kKey, bound, *verified, "waiting", "managed_preparation_profiling");
    if (!answer) std::abort();
  }
}

void http_authority(const json::Value& request) {
  json::Value wrapped = json::Object{};
  wrapped.push("domain", auth::kHttpAuthorityRequestDomain);
  wrapped.push("request", request);
  wrapped.push("session_id", "session-1");
  for (const std::string& tag : {std::string(64, 'f'), tag_over(wrapped)}) {
    auto digest = auth::verify_worker_http_authority_request(kKey, "session-1", request, tag);
    if (!digest) {
      expect_refusal_code(digest.error());
      continue;
    }
    if (digest->size() != 64) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  const json::Value bound = binding();
  for (std::string_view operation :
       {"worker_preparation_report", "worker_preparation_observe", "worker_preparation_measure"}) {
    preparation(bound, operation, *value);
  }
  // The value as a binding, too: its shape is checked before any digest.
  auto bytes = auth::binding_bytes(*value);
  if (bytes && bytes->size() > auth::kMaxBindingBytes) std::abort();
  http_authority(*value);
  return 0;
}
