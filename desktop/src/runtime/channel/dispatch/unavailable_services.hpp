#pragma once

// The stand-ins of the channel's services, for the composition root and the
// tests' own composition. Each answers what its subsystem answers while it is
// not wired; none pretends the feature works.

#include <string>
#include <string_view>

#include "runtime/channel/dispatch/family_services.hpp"

namespace kelto {

// Without the managed-service state nothing was started, so nothing needs
// stopping; every question about a live service is answered as its own
// caller's "unavailable".
template <>
class Unavailable<runtime_control::ManagedServicesPort> : public runtime_control::ManagedServicesPort {
 public:
  using BridgeInner = runtime_control::BridgeInner;
  runtime_control::WireResponse dispatch(BridgeInner&, runtime_control::WireOperation) override {
    return refusal<ManagedServicesPort>();
  }
  std::optional<runtime_control::WireResponse> observe_live_backend_status(BridgeInner&, std::string_view) override {
    return std::nullopt;
  }
  void expire_managed_preparations(BridgeInner&) override {}
  Status with_live_backend(const std::function<void(std::uint32_t)>&) override {
    return fail("script_runtime_backend_unavailable");
  }
  Result<std::string> owned_vault_endpoint() override { return fail("credential_vault_session_unavailable"); }
  Result<json::Value> grant_worker_http_authority(BridgeInner&, std::string_view, const json::Value&) override {
    return fail("worker_http_authority_unavailable");
  }
  // With no managed-service state there is no preparation with that key.
  runtime_control::WireResponse serve_preparation_worker(BridgeInner&, runtime_control::Operation, std::string_view,
                                                         const json::Value&, std::string_view) override {
    return runtime_control::WireResponse::rejected("worker_preparation_auth_invalid");
  }
  Status verify_worker_http_authority_request(const SecretString&, std::string_view, const json::Value&,
                                              std::string_view) override {
    return fail("worker_http_authority_unavailable");
  }
  void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec&, bool) override {}
  Status stop_service(BridgeInner&) override { return ok(); }
};

}  // namespace kelto
