#include "runtime/channel/families/managed/lifecycle/status_stop.hpp"

#include "runtime/channel/families/managed/lifecycle/instance_stop.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/retirement.hpp"
#include "runtime/channel/families/managed/responses.hpp"

namespace kelto::runtime_control::managed::lifecycle {

namespace {

constexpr std::string_view kLeaseUnavailable = "managed_vault_ownership_lease_unavailable";

WireResponse answer(ServiceKind kind, bool running, std::optional<std::uint32_t> pid, std::optional<int> exit_code,
                    std::string_view suffix) {
  return WireResponse::of(ServiceStatusResponse{std::string(kind_name(kind)), running, pid,
                                                exit_code ? std::optional<std::int32_t>(*exit_code) : std::nullopt,
                                                map_reason(kind, std::string("managed_stt_") + std::string(suffix))});
}

WireResponse refuse_mapped(ServiceKind kind, std::string_view suffix) {
  return WireResponse::rejected(map_reason(kind, std::string("managed_stt_") + std::string(suffix)));
}

std::optional<std::uint32_t> worker_pid(const ManagedServices& services, std::string_view receipt) {
  auto authority = services.worker_authorities.find(std::string(receipt));
  if (authority == services.worker_authorities.end()) return std::nullopt;
  return authority->second.pid();
}

// The first preparation, in identifier order, of the kind whose candidate
// has the receipt.
std::optional<std::string> preparation_of(const ManagedServices& services, ServiceKind kind, std::string_view receipt) {
  for (const auto& [id, preparation] : services.preparations) {
    if (preparation.kind == kind && preparation.candidate && receipts_equal(preparation.candidate->receipt, receipt)) {
      return id;
    }
  }
  return std::nullopt;
}

void backend_going(ManagedState& state, ServiceKind kind, std::string_view receipt) {
  if (kind != ServiceKind::backend) return;
  state.ports.browser->retire_backend_admissions(receipt);
  state.ports.browser->invalidate_backend_task_preparations();
}

}  // namespace

Status end_preparation(ManagedState& state, ManagedServices& services, const std::string& id,
                       const std::string& receipt) {
  dispatch::begin_managed_retirement(services, receipt);
  KELTO_TRY_STATUS(state.ports.model_preparation->cancel_preparation(state, services, id, receipt));
  dispatch::retire_managed_receipt(services, *state.ports.system_one, receipt);
  services.promotion_samples.erase(id);
  return ok();
}

WireResponse status_service(ManagedState& state, ServiceKind kind, std::string_view receipt) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  const std::string key(receipt);
  if (auto record = services.exited.find(key); record != services.exited.end() && record->second.kind == kind) {
    return answer(kind, false, std::nullopt, record->second.exit_code, "exited");
  }
  if (auto id = preparation_of(services, kind, receipt)) {
    ManagedService& worker = *services.preparations.at(*id).candidate;
    auto status = worker.exit_status();
    if (!status) return refuse_mapped(kind, "status_unavailable");
    if (!*status) return answer(kind, true, worker_pid(services, receipt), std::nullopt, "running");
    const std::optional<int> code = exit_code_of(**status);
    if (auto ended = end_preparation(state, services, *id, key); !ended) {
      return WireResponse::rejected(ended.error().code());
    }
    return answer(kind, false, std::nullopt, code, "exited");
  }
  if (!services.extras.empty()) {
    if (auto index = services.extra_index(kind, receipt)) {
      ManagedService& extra = services.extras[*index].second;
      auto status = extra.exit_status();
      if (!status) return refuse_mapped(kind, "status_unavailable");
      if (!*status) {
        auto pid = worker_pid(services, receipt).value_or(static_cast<std::uint32_t>(extra.program_pid));
        return answer(kind, true, pid, std::nullopt, "running");
      }
      const std::optional<int> code = exit_code_of(**status);
      if (!stop_managed_service(extra, state.config.kill_wait)) return refuse_mapped(kind, "stop_failed");
      services.extras.erase(services.extras.begin() + static_cast<std::ptrdiff_t>(*index));
      dispatch::retire_managed_receipt(services, *state.ports.system_one, receipt);
      return answer(kind, false, std::nullopt, code, "exited");
    }
  }
  auto& slot = services.incumbent(kind);
  if (!slot) return answer(kind, false, std::nullopt, std::nullopt, "not_running");
  if (!receipts_equal(slot->receipt, receipt)) return refuse_mapped(kind, "receipt_invalid");
  auto status = slot->exit_status();
  if (!status) {
    backend_going(state, kind, receipt);
    return refuse_mapped(kind, "status_unavailable");
  }
  if (!*status) {
    auto pid = worker_pid(services, receipt).value_or(static_cast<std::uint32_t>(slot->program_pid));
    return answer(kind, true, pid, std::nullopt, "running");
  }
  const std::optional<int> code = exit_code_of(**status);
  backend_going(state, kind, receipt);
  if (!stop_managed_service(*slot, state.config.kill_wait)) return refuse_mapped(kind, "stop_failed");
  slot.reset();
  dispatch::retire_managed_receipt(services, *state.ports.system_one, receipt);
  if (kind == ServiceKind::backend) services.model_engines_directory.reset();
  return answer(kind, false, std::nullopt, code, "exited");
}

WireResponse stop_service_request_with_idle_check(ManagedState& state, ServiceKind kind, std::string_view receipt,
                                                  bool require_idle) {
  auto locked = state.services.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  ManagedServices& services = **locked;
  const std::string key(receipt);
  if (auto record = services.exited.find(key); record != services.exited.end() && record->second.kind == kind) {
    return answer(kind, false, std::nullopt, record->second.exit_code, "exited");
  }
  if (require_idle && state.ports.system_one->has_unsettled(services, receipt)) {
    return WireResponse::rejected("local_runtime_busy");
  }
  if (auto id = preparation_of(services, kind, receipt)) {
    if (auto ended = end_preparation(state, services, *id, key); !ended) {
      return WireResponse::rejected(ended.error().code());
    }
    return answer(kind, false, std::nullopt, std::nullopt, "stopped");
  }
  if (auto index = services.extra_index(kind, receipt)) {
    ManagedService extra = std::move(services.extras[*index].second);
    services.extras.erase(services.extras.begin() + static_cast<std::ptrdiff_t>(*index));
    dispatch::begin_managed_retirement(services, receipt);
    if (!stop_managed_service(extra, state.config.kill_wait)) {
      services.extras.emplace_back(kind, std::move(extra));
      return refuse_mapped(kind, "stop_failed");
    }
    dispatch::retire_managed_receipt(services, *state.ports.system_one, receipt);
    return answer(kind, false, std::nullopt, std::nullopt, "stopped");
  }
  auto& slot = services.incumbent(kind);
  if (!slot) return answer(kind, false, std::nullopt, std::nullopt, "not_running");
  if (!receipts_equal(slot->receipt, receipt)) return refuse_mapped(kind, "receipt_invalid");
  backend_going(state, kind, receipt);
  dispatch::begin_managed_retirement(services, receipt);
  if (auto stopped = stop_managed_service(*slot, state.config.kill_wait); !stopped) {
    if (stopped.error() == kLeaseUnavailable) return WireResponse::rejected(kLeaseUnavailable);
    return refuse_mapped(kind, "stop_failed");
  }
  slot.reset();
  dispatch::retire_managed_receipt(services, *state.ports.system_one, receipt);
  if (kind == ServiceKind::backend) services.model_engines_directory.reset();
  return answer(kind, false, std::nullopt, std::nullopt, "stopped");
}

Status stop_service(ManagedState& state) {
  std::optional<std::string> first;
  auto keep = [&](const Reason& reason) {
    if (!first) first = reason.code();
  };
  {
    auto locked = state.services.lock(kPoisoned);
    if (!locked) return fail(kPoisoned);
    ManagedServices& services = **locked;
    auto& system_one = *state.ports.system_one;
    if (services.teardown_unconfirmed) first = "managed_tree_teardown_unconfirmed";
    for (auto& [receipt, authority] : services.worker_authorities) authority.retiring = true;
    for (auto& [id, preparation] : services.preparations) preparation.phase = PreparationPhase::retiring;

    for (std::size_t index = 0; index < kServiceKindCount; ++index) {
      const auto kind = static_cast<ServiceKind>(index);
      auto& slot = services.incumbents[index];
      if (!slot) continue;
      ManagedService instance = std::move(*slot);
      slot.reset();
      if (kind == ServiceKind::backend) state.ports.browser->retire_backend_admissions(instance.receipt);
      if (auto stopped = stop_managed_service(instance, state.config.kill_wait); !stopped) {
        keep(stopped.error());
        slot.emplace(std::move(instance));
        continue;
      }
      dispatch::retire_managed_receipt(services, system_one, instance.receipt);
      if (kind == ServiceKind::backend) services.model_engines_directory.reset();
    }

    auto extras = std::move(services.extras);
    services.extras.clear();
    for (auto& [kind, instance] : extras) {
      if (auto stopped = stop_managed_service(instance, state.config.kill_wait); !stopped) {
        keep(stopped.error());
        services.extras.emplace_back(kind, std::move(instance));
        continue;
      }
      dispatch::retire_managed_receipt(services, system_one, instance.receipt);
    }

    std::vector<std::pair<std::string, std::string>> candidates;
    for (const auto& [id, preparation] : services.preparations) {
      const std::string* receipt = preparation.worker_receipt();
      if (preparation.candidate && receipt != nullptr) candidates.emplace_back(id, *receipt);
    }
    for (const auto& [id, receipt] : candidates) {
      if (auto cancelled = state.ports.model_preparation->cancel_preparation(state, services, id, receipt); !cancelled) {
        keep(cancelled.error());
        continue;
      }
      dispatch::retire_managed_receipt(services, system_one, receipt);
      services.promotion_samples.erase(id);
    }

    auto stranded = std::move(services.stranded);
    services.stranded.clear();
    for (auto& instance : stranded) {
      if (auto stopped = stop_managed_service(instance, state.config.kill_wait); !stopped) {
        keep(stopped.error());
        services.stranded.push_back(std::move(instance));
        continue;
      }
      dispatch::retire_managed_receipt(services, system_one, instance.receipt);
    }
    state.ports.browser->clear_policy_leases();
    state.ports.browser->invalidate_backend_task_preparations();
  }
  if (auto drained = drain_system_one_threads(state); !drained) first = drained.error().code();
  if (first) return fail(*first);
  return ok();
}

}  // namespace kelto::runtime_control::managed::lifecycle
