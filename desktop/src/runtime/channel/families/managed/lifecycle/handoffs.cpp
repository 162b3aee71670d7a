#include "runtime/channel/families/managed/lifecycle/handoffs.hpp"

#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/lifecycle/status_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/responses.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {
constexpr std::string_view kHandoffFailed = "managed_backend_computer_use_handoff_failed";
constexpr auto kCancelRetry = std::chrono::seconds(5);
}  // namespace

Result<std::optional<ComputerUseHandoffSource>> computer_use_source(ManagedState& state) {
  auto source = state.computer_use_source.lock(kHandoffFailed);
  if (!source) return fail(kHandoffFailed);
  return **source;
}

Result<std::optional<ComputerUseChildHandoff>> attach_computer_use_handoff(
    ComputerUseBroker& broker, const std::optional<ComputerUseHandoffSource>& source, ServiceKind kind,
    Environment& command, std::vector<std::pair<int, int>>& inherited_fds) {
  if (kind != ServiceKind::backend || !source) return std::optional<ComputerUseChildHandoff>{};
  if (!source->socket_path.has_parent_path()) return fail(kHandoffFailed);
  auto channel = broker.capability_channel(source->capability_token.reveal(), source->socket_path.parent_path());
  if (!channel || !*channel) return fail(kHandoffFailed);
  // The spawn moves every inherited descriptor out of the way before it
  // places it, so a channel that already is 198 arrives intact.
  inherited_fds.emplace_back(kCapabilityDescriptor, channel->get());
  command.set("KELTO_COMPUTER_USE_SOCKET", source->socket_path.string());
  command.set("KELTO_COMPUTER_USE_CAPABILITY_FD", std::to_string(kCapabilityDescriptor));
  command.set("KELTO_COMPUTER_USE_SESSION_ID", source->session_id);
  if (source->frame_root) command.set("KELTO_COMPUTER_USE_FRAME_ROOT", source->frame_root->string());
  return std::optional<ComputerUseChildHandoff>(ComputerUseChildHandoff{std::move(*channel)});
}

void attach_backend_inference_handoff(const BridgeInner& bridge, ServiceKind kind, Environment& command) {
  if (kind != ServiceKind::backend) return;
  command.set("KELTO_RUNTIME_INFERENCE_ENDPOINT", bridge.control_endpoint);
  command.set("KELTO_RUNTIME_INFERENCE_TOKEN", bridge.tokens.inference.reveal());
  command.set("KELTO_RUNTIME_INFERENCE_SESSION_ID", bridge.session_id);
  command.set("KELTO_RUNTIME_WORKER_HTTP_AUTHORITY_KEY", bridge.worker_http_authority_key.reveal());
}

void attach_backend_vault_read_handoff(const BridgeInner& bridge, std::string_view bootstrap_endpoint,
                                       ServiceKind kind, Environment& command) {
  if (kind != ServiceKind::backend) return;
  command.remove("KELTO_VAULT_TOKEN");
  command.remove("VAULT_TOKEN");
  command.set("KELTO_RUNTIME_VAULT_BOOTSTRAP_ENDPOINT", bootstrap_endpoint);
  command.set("KELTO_RUNTIME_VAULT_BOOTSTRAP_TOKEN", bridge.tokens.vault_bootstrap_backend.reveal());
  command.set("KELTO_RUNTIME_VAULT_BOOTSTRAP_SESSION_ID", bridge.session_id);
}

void expire_managed_preparations(ManagedState& state) {
  {
    auto attempt = state.services.try_lock(kPoisoned);
    if (!attempt || !*attempt) return;  // busy or poisoned: not this turn
    ManagedServices& services = ***attempt;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::string>> expired;
    for (const auto& [id, preparation] : services.preparations) {
      const std::string* receipt = preparation.worker_receipt();
      if (preparation.candidate && receipt != nullptr && preparation.phase != PreparationPhase::promoted &&
          preparation.deadline <= now) {
        expired.emplace_back(id, *receipt);
      }
    }
    for (const auto& [id, receipt] : expired) {
      if (end_preparation(state, services, id, receipt)) continue;
      if (auto still = services.preparations.find(id); still != services.preparations.end()) {
        still->second.deadline = now + kCancelRetry;
      }
    }
  }
  (void)drain_system_one_threads(state);
}

std::optional<WireResponse> observe_live_backend_status(BridgeInner& bridge, ManagedState& state,
                                                        std::string_view receipt) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return std::nullopt;
  if (bridge.stopping.load(std::memory_order_acquire)) return std::nullopt;
  ManagedServices& services = **locked;
  std::optional<std::uint32_t> worker_pid;
  if (auto authority = services.worker_authorities.find(std::string(receipt));
      authority != services.worker_authorities.end()) {
    worker_pid = authority->second.pid();
  }
  auto& backend = services.incumbent(ServiceKind::backend);
  if (!backend || !receipts_equal(backend->receipt, receipt)) return std::nullopt;
  auto state_now = runtime::controller::peek_root(backend->child);
  if (!state_now || state_now->kind != runtime::controller::RootState::Kind::running) return std::nullopt;
  return WireResponse::of(ServiceStatusResponse{"backend", true,
                                                worker_pid.value_or(static_cast<std::uint32_t>(backend->program_pid)),
                                                std::nullopt, "managed_backend_running"});
}

}  // namespace kelto::runtime_control::managed::lifecycle
