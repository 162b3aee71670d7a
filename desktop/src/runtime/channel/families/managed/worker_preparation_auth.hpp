#pragma once

// The signed control requests of preparation workers and of worker HTTP
// lanes: HMAC-SHA-256 tags over canonical ASCII JSON, verified and answered
// signed.

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::worker_preparation_auth {

[[nodiscard]] std::optional<std::string> preparation_key_id(const SecretString& key);
[[nodiscard]] Result<json::Value> verify_request(const SecretString& key, const json::Value& worker,
                                                 std::string_view operation, const json::Value& request,
                                                 std::string_view signature);
[[nodiscard]] Result<json::Value> sign_response(const SecretString& key, const json::Value& worker,
                                                const json::Value& verified, const PreparationDecision& decision);
[[nodiscard]] Result<json::Value> sign_measure_response(const SecretString& key, const json::Value& worker,
                                                        const json::Value& verified, std::string_view device,
                                                        const GpuSample& sample);
[[nodiscard]] Status verify_worker_http_authority_request(const SecretString& key, std::string_view session,
                                                          const json::Value& payload, std::string_view signature);
[[nodiscard]] Result<json::Value> sign_worker_http_authority_response(const SecretString& key,
                                                                      std::string_view session,
                                                                      std::string_view challenge,
                                                                      const json::Value& authority,
                                                                      const SecretString& token);

}  // namespace kelto::runtime_control::managed::worker_preparation_auth
