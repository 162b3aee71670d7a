#pragma once

// The managed-service supervisor as the channel reaches it: the managed
// family's handler serves through it, and the session, the secret-store
// bootstrap, the script runtime and the worker authority ask it about the
// live services.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime::controller {
struct RuntimeLaunchSpec;
}

namespace kelto::runtime_control {

class ManagedServicesPort {
 public:
  static constexpr std::string_view kUnavailable = "runtime_control_unavailable";

  virtual ~ManagedServicesPort() = default;
  // Serves one operation of the managed family for the session.
  virtual WireResponse dispatch(const managed::SessionContext&, WireOperation) = 0;
  // A running backend's status answered without the listener dispatch lock,
  // or nothing (the caller then dispatches "status_backend" normally).
  virtual std::optional<WireResponse> observe_live_backend_status(const managed::SessionContext&,
                                                                  std::string_view receipt) = 0;
  // Ends model preparations whose deadline passed; skips when busy.
  virtual void expire_managed_preparations() = 0;
  // Runs `read` with the live backend's process identifier while the
  // managed-service state is held; fails when that state is unusable or no
  // live backend exists.
  virtual Status with_live_backend(const std::function<void(std::uint32_t)>& read) = 0;
  // The endpoint of the secret-store service this desktop launched, while
  // its process lives.
  virtual Result<std::string> owned_vault_endpoint() = 0;
  // The worker HTTP authority once the channel's own checks passed: picks the
  // instance, verifies its process, binding and receipt under the
  // managed-service state and signs the answer, which carries the verified
  // request's digest, with the session's key.
  virtual Result<json::Value> grant_worker_http_authority(const SecretString& key, std::string_view session_id,
                                                          std::string_view service_kind, const json::Value& payload,
                                                          std::string_view request_digest) = 0;
  // The preparation-worker operations after the channel's own checks.
  virtual WireResponse serve_preparation_worker(Operation, std::string_view key_id, const json::Value& payload,
                                                std::string_view signature) = 0;
  // Signature check of a worker HTTP authority request: the digest of the
  // signed request bytes.
  virtual Result<std::string> verify_worker_http_authority_request(const SecretString& key,
                                                                   std::string_view session_id,
                                                                   const json::Value& payload,
                                                                   std::string_view signature) = 0;
  // Records a launch of the session in the managed-service state: what an
  // earlier launch left is cleared first, and for a launch of the session's
  // own identifier (`own_session`) the state keeps what its services need
  // (the packaged launch, or the development launch's application source).
  virtual void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec, bool own_session) = 0;
  // Stops every managed service of the session when the session stops.
  virtual Status stop_service() = 0;
};

}  // namespace kelto::runtime_control

namespace kelto {

// Without the managed-service state nothing was started, so nothing needs
// stopping; every question about a live service is answered as its own
// caller's "unavailable".
template <>
class Unavailable<runtime_control::ManagedServicesPort> : public runtime_control::ManagedServicesPort {
 public:
  using SessionContext = runtime_control::managed::SessionContext;
  runtime_control::WireResponse dispatch(const SessionContext&, runtime_control::WireOperation) override {
    return refusal<ManagedServicesPort>();
  }
  std::optional<runtime_control::WireResponse> observe_live_backend_status(const SessionContext&,
                                                                           std::string_view) override {
    return std::nullopt;
  }
  void expire_managed_preparations() override {}
  Status with_live_backend(const std::function<void(std::uint32_t)>&) override {
    return fail("script_runtime_backend_unavailable");
  }
  Result<std::string> owned_vault_endpoint() override { return fail("credential_vault_session_unavailable"); }
  Result<json::Value> grant_worker_http_authority(const SecretString&, std::string_view, std::string_view,
                                                  const json::Value&, std::string_view) override {
    return fail("worker_http_authority_unavailable");
  }
  // With no managed-service state there is no preparation with that key.
  runtime_control::WireResponse serve_preparation_worker(runtime_control::Operation, std::string_view,
                                                         const json::Value&, std::string_view) override {
    return runtime_control::WireResponse::rejected("worker_preparation_auth_invalid");
  }
  Result<std::string> verify_worker_http_authority_request(const SecretString&, std::string_view, const json::Value&,
                                                           std::string_view) override {
    return fail("worker_http_authority_unavailable");
  }
  void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec&, bool) override {}
  Status stop_service() override { return ok(); }
};

}  // namespace kelto
