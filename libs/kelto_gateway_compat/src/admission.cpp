#include "kelto_gateway_compat/admission.hpp"

#include <algorithm>
#include <limits>
#include <set>

namespace kelto::gateway_compat {

namespace {

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

bool identifier_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxIdentifierBytes; }

// Optional texts (client kind, capability filter) may be empty.
bool optional_ok(std::optional<std::string_view> text) {
  return !text || text->size() <= kMaxIdentifierBytes;
}

Status check_scope(std::string_view tenant_id, std::string_view workspace_id,
                   std::string_view gateway_session_id) {
  if (!identifier_ok(tenant_id)) return fail("gateway_tenant_id_invalid");
  if (!identifier_ok(workspace_id)) return fail("gateway_workspace_id_invalid");
  if (!identifier_ok(gateway_session_id)) return fail("gateway_session_id_invalid");
  return ok();
}

}  // namespace

std::string_view decision_name(ReplayDecision decision) noexcept {
  switch (decision) {
    case ReplayDecision::replay: return "replay";
    case ReplayDecision::noop: return "noop";
    case ReplayDecision::reconcile: return "reconcile";
  }
  return "reconcile";
}

Result<std::uint64_t> GatewayAdmissionState::admit(
    std::string_view connection_id, std::string_view tenant_id, std::string_view workspace_id,
    std::string_view gateway_session_id, std::optional<std::string_view> client_kind,
    std::span<const std::string> client_capabilities) {
  if (!identifier_ok(connection_id)) return fail("gateway_connection_id_invalid");
  KELTO_TRY_STATUS(check_scope(tenant_id, workspace_id, gateway_session_id));
  if (!optional_ok(client_kind)) return fail("gateway_client_kind_invalid");
  if (client_capabilities.size() > kMaxCapabilities) return fail("gateway_capabilities_exhausted");
  for (const auto& capability : client_capabilities) {
    if (!identifier_ok(capability)) return fail("gateway_capability_invalid");
  }
  if (bindings_.contains(connection_id)) return fail("gateway_connection_already_bound");
  if (receipt_counter_ == kMaxCounter) return fail("gateway_cursor_exhausted");
  std::uint64_t receipt = ++receipt_counter_;

  GatewayBinding binding;
  binding.tenant_id = tenant_id;
  binding.workspace_id = workspace_id;
  binding.gateway_session_id = gateway_session_id;
  if (client_kind && !client_kind->empty()) binding.client_kind = std::string(*client_kind);
  binding.client_capabilities.assign(client_capabilities.begin(), client_capabilities.end());
  binding.receipt = receipt;
  bindings_.emplace(std::string(connection_id), std::move(binding));
  return receipt;
}

Result<ReplayAdmission> GatewayAdmissionState::admit_replay(std::string_view connection_id,
                                                            std::uint64_t receipt,
                                                            std::string_view tenant_id,
                                                            std::string_view workspace_id,
                                                            std::string_view gateway_session_id,
                                                            std::uint64_t last_cursor) {
  if (!identifier_ok(connection_id)) return fail("gateway_connection_id_invalid");
  auto bound = bindings_.find(connection_id);
  if (bound == bindings_.end()) return fail("gateway_connection_not_found");
  const GatewayBinding& binding = bound->second;
  if (binding.receipt != receipt || binding.tenant_id != tenant_id ||
      binding.workspace_id != workspace_id || binding.gateway_session_id != gateway_session_id) {
    return fail("gateway_receipt_mismatch");
  }

  GatewayReplayScope scope{std::string(tenant_id), std::string(workspace_id),
                           std::string(gateway_session_id)};
  if (auto found = windows_.find(scope); found != windows_.end()) {
    const GatewayReplayWindow& w = found->second;
    ReplayDecision decision = ReplayDecision::replay;
    if (last_cursor > w.latest_cursor) {
      decision = ReplayDecision::reconcile;
    } else if (last_cursor == w.latest_cursor) {
      decision = ReplayDecision::noop;
    } else if (last_cursor < w.reset_floor || last_cursor < w.retention_floor) {
      decision = ReplayDecision::reconcile;
    }
    return ReplayAdmission{w.latest_cursor, decision};
  }
  if (!scope_evicted_) {
    // Nothing was ever forgotten: a scope without a window has seen no
    // publication, so only a client that saw none is up to date.
    return ReplayAdmission{0, last_cursor == 0 ? ReplayDecision::noop : ReplayDecision::reconcile};
  }
  // The scope may have been evicted: what the client missed is unknown.
  if (windows_.size() >= kMaxReplayScopes) evict_first_scope();
  GatewayReplayWindow fresh;
  fresh.latest_cursor = cursor_counter_;
  fresh.reset_floor = cursor_counter_;
  windows_.emplace(std::move(scope), std::move(fresh));
  return ReplayAdmission{cursor_counter_, ReplayDecision::reconcile};
}

Result<bool> GatewayAdmissionState::has_presence(std::string_view tenant_id,
                                                 std::string_view workspace_id,
                                                 std::string_view gateway_session_id,
                                                 std::optional<std::string_view> client_kind,
                                                 std::optional<std::string_view> capability) const {
  KELTO_TRY_STATUS(check_scope(tenant_id, workspace_id, gateway_session_id));
  if (!optional_ok(client_kind)) return fail("gateway_client_kind_invalid");
  if (!optional_ok(capability)) return fail("gateway_capability_invalid");
  for (const auto& [id, binding] : bindings_) {
    if (binding.tenant_id != tenant_id || binding.workspace_id != workspace_id ||
        binding.gateway_session_id != gateway_session_id) {
      continue;
    }
    if (client_kind && !client_kind->empty() && binding.client_kind != *client_kind) continue;
    if (capability && !capability->empty() &&
        std::find(binding.client_capabilities.begin(), binding.client_capabilities.end(),
                  *capability) == binding.client_capabilities.end()) {
      continue;
    }
    return true;
  }
  return false;
}

Result<std::uint64_t> GatewayAdmissionState::publish_cursor(
    bool replayable, std::string_view tenant_id, std::string_view workspace_id,
    std::span<const std::string> gateway_session_ids) {
  if (!identifier_ok(tenant_id)) return fail("gateway_tenant_id_invalid");
  if (!identifier_ok(workspace_id)) return fail("gateway_workspace_id_invalid");
  if (gateway_session_ids.empty() || gateway_session_ids.size() > 2) {
    return fail("gateway_replay_scopes_exhausted");
  }
  for (const auto& session : gateway_session_ids) {
    if (!identifier_ok(session)) return fail("gateway_session_id_invalid");
  }
  if (cursor_counter_ == kMaxCounter) return fail("gateway_cursor_exhausted");
  std::uint64_t published = ++cursor_counter_;

  std::set<std::string_view> sessions(gateway_session_ids.begin(), gateway_session_ids.end());
  for (std::string_view session : sessions) {
    GatewayReplayScope scope{std::string(tenant_id), std::string(workspace_id),
                             std::string(session)};
    if (!windows_.contains(scope) && windows_.size() >= kMaxReplayScopes) {
      evict_first_scope();
    }
    GatewayReplayWindow& w = windows_[std::move(scope)];
    w.latest_cursor = published;
    if (replayable) {
      w.replayable_cursors.push_back(published);
      while (w.replayable_cursors.size() > kMaxReplayCursors) {
        w.retention_floor = std::max(w.retention_floor, w.replayable_cursors.front());
        w.replayable_cursors.pop_front();
      }
    } else {
      w.reset_floor = published;
    }
  }
  return published;
}

Result<bool> GatewayAdmissionState::release(std::string_view connection_id,
                                            std::uint64_t receipt) {
  if (!identifier_ok(connection_id)) return fail("gateway_connection_id_invalid");
  if (receipt == 0) return fail("gateway_receipt_mismatch");
  auto bound = bindings_.find(connection_id);
  if (bound == bindings_.end()) return false;
  if (bound->second.receipt != receipt) return fail("gateway_receipt_mismatch");
  bindings_.erase(bound);
  return true;
}

const GatewayReplayWindow* GatewayAdmissionState::window(const GatewayReplayScope& scope) const {
  auto found = windows_.find(scope);
  return found == windows_.end() ? nullptr : &found->second;
}

const GatewayBinding* GatewayAdmissionState::binding(std::string_view connection_id) const {
  auto found = bindings_.find(connection_id);
  return found == bindings_.end() ? nullptr : &found->second;
}

void GatewayAdmissionState::evict_first_scope() {
  if (windows_.empty()) return;
  windows_.erase(windows_.begin());
  scope_evicted_ = true;
}

}  // namespace kelto::gateway_compat
