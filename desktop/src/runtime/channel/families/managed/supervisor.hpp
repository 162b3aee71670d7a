#pragma once

// The managed-service supervisor of one runtime session as the control
// channel reaches it: the managed family's handler, the preparation expiry of
// the listener loop, the quick backend status, the worker authorities, and
// what the script runtime and the secret-store bootstrap read of the live
// backend and secret store. The composition root's session factory makes one
// per session (make_managed_supervisor) as the session's managed service,
// the family's handler hands it the session's context with every call, and
// the bridge calls stop_service when the session ends.

#include <memory>
#include <optional>

#include "runtime/channel/families/managed/managed_port.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"

namespace kelto::runtime_control::managed {

class ManagedSupervisor final : public ManagedServicesPort {
 public:
  ManagedSupervisor(ManagedConfig config, ManagedPorts ports,
                    std::shared_ptr<platform::GpuMemoryPlatform> gpu = platform::linux_gpu_memory_platform());
  // Stops whatever the session left running (the bridge normally has, through
  // stop_service).
  ~ManagedSupervisor() override;

  [[nodiscard]] ManagedState& state() noexcept { return state_; }

  WireResponse dispatch(const SessionContext& session, WireOperation operation) override;
  std::optional<WireResponse> observe_live_backend_status(const SessionContext& session,
                                                          std::string_view receipt) override;
  void expire_managed_preparations() override;
  Status with_live_backend(const std::function<void(std::uint32_t)>& read) override;
  Result<std::string> owned_vault_endpoint() override;
  Result<json::Value> grant_worker_http_authority(const SecretString& key, std::string_view session_id,
                                                  std::string_view service_kind, const json::Value& payload,
                                                  std::string_view request_digest) override;
  WireResponse serve_preparation_worker(Operation op, std::string_view key_id, const json::Value& payload,
                                        std::string_view signature) override;
  Result<std::string> verify_worker_http_authority_request(const SecretString& key, std::string_view session_id,
                                                           const json::Value& payload,
                                                           std::string_view signature) override;

  // Bridge stop: every instance stopped, the first failure reported.
  Status stop_service() override;
  // A launch of the session: a packaged one waits for the backend start, a
  // development one leaves its application source; an earlier launch's
  // records go first.
  void record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec, bool own_session) override;

  // The computer-use hand-off source for the backend (nothing removes it).
  void install_computer_use_handoff(std::optional<ComputerUseHandoffSource> source);


 private:
  ManagedState state_;
  bool stopped_ = false;
};

// The supervisor of one session, ready to be placed in its bridge.
[[nodiscard]] std::shared_ptr<ManagedSupervisor> make_managed_supervisor(ManagedConfig config, ManagedPorts ports);

}  // namespace kelto::runtime_control::managed
