#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed::worker_preparation_auth {

std::optional<std::string> preparation_key_id(const SecretString&) { return std::nullopt; }

Result<json::Value> verify_request(const SecretString&, const json::Value&, std::string_view, const json::Value&,
                                   std::string_view) {
  return fail("worker_preparation_auth_invalid");
}

Result<json::Value> sign_response(const SecretString&, const json::Value&, const json::Value&,
                                  const PreparationDecision&) {
  return fail("worker_preparation_auth_invalid");
}

Result<json::Value> sign_measure_response(const SecretString&, const json::Value&, const json::Value&,
                                          std::string_view, const GpuSample&) {
  return fail("worker_preparation_auth_invalid");
}

Status verify_worker_http_authority_request(const SecretString&, std::string_view, const json::Value&,
                                            std::string_view) {
  return fail("worker_http_authority_unavailable");
}

Result<json::Value> sign_worker_http_authority_response(const SecretString&, std::string_view, std::string_view,
                                                        const json::Value&, const SecretString&) {
  return fail("worker_http_authority_unavailable");
}

}  // namespace kelto::runtime_control::managed::worker_preparation_auth
