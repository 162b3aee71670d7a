#include "kelto_gateway_compat/relay_binding.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

namespace kelto::gateway_compat {

namespace {

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

bool relay_identifier_ok(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x21 || byte == 0x7F;
  });
}

}  // namespace

Status RelayBindingState::validate_metadata(const RelayMetadata& m) {
  const std::array<std::pair<const std::string*, std::string_view>, 6> checks{{
      {&m.account_id, "relay_binding_account_invalid"},
      {&m.tenant_id, "relay_binding_tenant_invalid"},
      {&m.workspace_id, "relay_binding_workspace_invalid"},
      {&m.device_id, "relay_binding_device_invalid"},
      {&m.host_id, "relay_binding_host_invalid"},
      {&m.recipient_key_id, "relay_binding_key_invalid"},
  }};
  for (const auto& [id, code] : checks) {
    if (!relay_identifier_ok(*id)) return fail(code);
  }
  return ok();
}

RelayBindingState::RelayKey RelayBindingState::key_of(const RelayMetadata& m) {
  return {m.account_id, m.tenant_id, m.workspace_id, m.device_id, m.host_id};
}

Result<RelayReceipt> RelayBindingState::bind(const RelayMetadata& metadata) {
  KELTO_TRY_STATUS(validate_metadata(metadata));
  const auto& generation = metadata.binding_generation;
  if (generation == 0u) return fail("relay_binding_mismatch");
  RelayKey key = key_of(metadata);
  auto found = bindings_.find(key);
  if (found != bindings_.end()) {
    const RelayBinding& existing = found->second;
    const auto& stored = existing.binding_generation;
    RelayReceipt current{existing.receipt, existing.epoch};
    if (existing.recipient_key_id == metadata.recipient_key_id) {
      if (!stored) {
        if (!generation) return current;
        return bind_new(std::move(key), metadata);
      }
      if (!generation || *generation < *stored) return fail("relay_binding_mismatch");
      if (*generation == *stored) return current;
      return bind_new(std::move(key), metadata);
    }
    // Another recipient key replaces the binding only with a newer
    // generation, once the client has started using generations.
    if (stored && (!generation || *generation <= *stored)) return fail("relay_binding_mismatch");
    return bind_new(std::move(key), metadata);
  }
  auto same_host = std::count_if(bindings_.begin(), bindings_.end(), [&](const auto& entry) {
    const auto& [account, tenant, workspace, device, host] = entry.first;
    return account == metadata.account_id && tenant == metadata.tenant_id &&
           workspace == metadata.workspace_id && host == metadata.host_id;
  });
  if (static_cast<std::size_t>(same_host) >= kMaxRelayDevicesPerHost) {
    return fail("relay_binding_limit");
  }
  return bind_new(std::move(key), metadata);
}

Result<RelayReceipt> RelayBindingState::bind_new(RelayKey key, const RelayMetadata& metadata) {
  if (epoch_counter_ == kMaxCounter) return fail("relay_binding_epoch_exhausted");
  if (receipt_counter_ == kMaxCounter) return fail("relay_binding_receipt_exhausted");
  RelayBinding binding{metadata.binding_generation, metadata.recipient_key_id, ++receipt_counter_,
                       ++epoch_counter_};
  RelayReceipt result{binding.receipt, binding.epoch};
  bindings_.insert_or_assign(std::move(key), std::move(binding));
  return result;
}

Result<RelayReceipt> RelayBindingState::check(const RelayMetadata& metadata) const {
  KELTO_TRY_STATUS(validate_metadata(metadata));
  const auto& generation = metadata.binding_generation;
  auto found = bindings_.find(key_of(metadata));
  if (found == bindings_.end()) return fail("relay_binding_not_found");
  const RelayBinding& binding = found->second;
  if (binding.recipient_key_id != metadata.recipient_key_id) return fail("relay_binding_mismatch");
  if (generation && binding.binding_generation != generation) return fail("relay_binding_mismatch");
  return RelayReceipt{binding.receipt, binding.epoch};
}

Result<bool> RelayBindingState::revoke(const RelayMetadata& metadata) {
  KELTO_TRY_STATUS(validate_metadata(metadata));
  const auto& generation = metadata.binding_generation;
  auto found = bindings_.find(key_of(metadata));
  if (found == bindings_.end()) return false;
  const RelayBinding& binding = found->second;
  if (binding.recipient_key_id != metadata.recipient_key_id) return fail("relay_binding_mismatch");
  if (generation && binding.binding_generation != generation) return fail("relay_binding_mismatch");
  bindings_.erase(found);
  return true;
}

}  // namespace kelto::gateway_compat
