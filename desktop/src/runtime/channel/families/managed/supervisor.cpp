#include "runtime/channel/families/managed/supervisor.hpp"

#include "runtime/channel/families/managed/lifecycle/handoffs.hpp"
#include "runtime/channel/families/managed/lifecycle/status_stop.hpp"
#include "runtime/channel/families/managed/managed_dispatch.hpp"
#include "runtime/channel/families/managed/worker_authority.hpp"

namespace kelto::runtime_control::managed {

namespace {

// The kind's incumbent while its child runs; nothing once it exited or when
// that cannot be asked.
ManagedService* running_incumbent(ManagedServices& services, ServiceKind kind) {
  auto& slot = services.incumbent(kind);
  if (!slot) return nullptr;
  auto exited = slot->exit_status();
  return exited && !*exited ? &*slot : nullptr;
}

}  // namespace

ManagedSupervisor::ManagedSupervisor(ManagedConfig config, ManagedPorts ports,
                                     std::shared_ptr<platform::GpuMemoryPlatform> gpu)
    : state_(std::move(config), std::move(ports), std::move(gpu)) {}

ManagedSupervisor::~ManagedSupervisor() {
  if (stopped_) return;
  (void)lifecycle::stop_service(state_);
  (void)state_.ports.gateway_listener->stop();
}

WireResponse ManagedSupervisor::dispatch(const SessionContext& session, WireOperation operation) {
  return dispatch::dispatch_managed_operation(session, state_, std::move(operation));
}

std::optional<WireResponse> ManagedSupervisor::observe_live_backend_status(const SessionContext& session,
                                                                           std::string_view receipt) {
  return lifecycle::observe_live_backend_status(session, state_, receipt);
}

void ManagedSupervisor::expire_managed_preparations() { lifecycle::expire_managed_preparations(state_); }

Status ManagedSupervisor::with_live_backend(const std::function<void(std::uint32_t)>& read) {
  auto locked = state_.services.lock(kPoisoned);
  ManagedService* backend = locked ? running_incumbent(**locked, ServiceKind::backend) : nullptr;
  if (backend == nullptr) return fail("script_runtime_backend_unavailable");
  read(static_cast<std::uint32_t>(backend->program_pid));
  return ok();
}

Result<std::string> ManagedSupervisor::owned_vault_endpoint() {
  auto locked = state_.services.lock(kPoisoned);
  ManagedService* vault = locked ? running_incumbent(**locked, ServiceKind::vault) : nullptr;
  if (vault == nullptr) return fail("credential_vault_session_unavailable");
  return vault->endpoint;
}

Result<json::Value> ManagedSupervisor::grant_worker_http_authority(const SecretString& key,
                                                                   std::string_view session_id,
                                                                   std::string_view service_kind,
                                                                   const json::Value& payload,
                                                                   std::string_view request_digest) {
  auto kind = kind_named(service_kind);
  if (!kind || !worker_http_role(*kind)) return fail("worker_http_authority_unavailable");
  return dispatch::grant_worker_http_authority(key, session_id, state_, *kind, payload, request_digest);
}

WireResponse ManagedSupervisor::serve_preparation_worker(Operation op, std::string_view key_id,
                                                         const json::Value& payload, std::string_view signature) {
  return dispatch::serve_preparation_worker(state_, op, key_id, payload, signature);
}

Result<std::string> ManagedSupervisor::verify_worker_http_authority_request(const SecretString& key,
                                                                            std::string_view session_id,
                                                                            const json::Value& payload,
                                                                            std::string_view signature) {
  return state_.ports.model_preparation->verify_worker_http_authority_request(key, session_id, payload, signature);
}

Status ManagedSupervisor::stop_service() {
  auto stopped = lifecycle::stop_service(state_);
  stopped_ = true;
  // The gateway listener follows the edge; it goes with the session.
  auto listener = state_.ports.gateway_listener->stop();
  if (!stopped) return stopped;
  return listener;
}

void ManagedSupervisor::record_runtime_launch(const runtime::controller::RuntimeLaunchSpec& spec, bool own_session) {
  auto services = state_.services.lock(kPoisoned);
  if (!services) return;
  (*services)->pending_launch_spec.reset();
  (*services)->app_python_source.reset();
  if (!own_session) return;
  if (spec.packaged) {
    (*services)->pending_launch_spec = spec;
  } else if (auto source = state_.ports.model_preparation->app_python_source_for_launch(spec)) {
    (*services)->app_python_source = std::move(*source);
  }
}

void ManagedSupervisor::install_computer_use_handoff(std::optional<ComputerUseHandoffSource> source) {
  if (auto slot = state_.computer_use_source.lock("managed_backend_computer_use_handoff_failed")) {
    **slot = std::move(source);
  }
}

std::shared_ptr<ManagedSupervisor> make_managed_supervisor(ManagedConfig config, ManagedPorts ports) {
  return std::make_shared<ManagedSupervisor>(std::move(config), std::move(ports));
}

}  // namespace kelto::runtime_control::managed
