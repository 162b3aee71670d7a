#pragma once

// Relay bindings: which recipient key a device of an account on a host is
// bound to, with a receipt and an epoch that change on every rebinding.
//
// The state has no lock of its own; its owner keeps it behind a mutex. Every
// refusal leaves the state as it was.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::gateway_compat {

inline constexpr std::size_t kMaxRelayDevicesPerHost = 32;

// Which binding a relay operation means, and the generation of it the client
// holds, if any: the payload of "relay_bind", "relay_revoke" and
// "relay_check", whose keys it does not know are ignored with their values.
struct RelayMetadata {
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string host_id;
  std::string recipient_key_id;
  std::optional<std::uint64_t> binding_generation{};

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys =
      json::keys(json::required("account_id", &RelayMetadata::account_id),
                 json::required("tenant_id", &RelayMetadata::tenant_id),
                 json::required("workspace_id", &RelayMetadata::workspace_id),
                 json::required("device_id", &RelayMetadata::device_id),
                 json::required("host_id", &RelayMetadata::host_id),
                 json::required("recipient_key_id", &RelayMetadata::recipient_key_id),
                 json::nullable("binding_generation", &RelayMetadata::binding_generation));
};

struct RelayBinding {
  std::optional<std::uint64_t> binding_generation;
  std::string recipient_key_id;
  std::uint64_t receipt = 0;
  std::uint64_t epoch = 0;
};

struct RelayReceipt {
  std::uint64_t receipt = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const RelayReceipt&, const RelayReceipt&) = default;
};

class RelayBindingState {
 public:
  RelayBindingState() = default;
  // Counters that resume from given values; a new session starts at zero.
  RelayBindingState(std::uint64_t receipt_counter, std::uint64_t epoch_counter)
      : receipt_counter_(receipt_counter), epoch_counter_(epoch_counter) {}

  // The first invalid identifier, checked in declaration order: each 1 to 256
  // bytes with no byte below 0x21 and no 0x7F.
  [[nodiscard]] static Status validate_metadata(const RelayMetadata& metadata);

  // Each operation is given the metadata's generation: a bind moves only
  // forwards, and a check or revoke with a generation needs that one bound.
  [[nodiscard]] Result<RelayReceipt> bind(const RelayMetadata& metadata);
  [[nodiscard]] Result<RelayReceipt> check(const RelayMetadata& metadata) const;
  // True when a binding was removed, false when there was none.
  [[nodiscard]] Result<bool> revoke(const RelayMetadata& metadata);

  [[nodiscard]] std::size_t size() const noexcept { return bindings_.size(); }

 private:
  // Account, tenant, workspace, device, host.
  using RelayKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  static RelayKey key_of(const RelayMetadata& metadata);
  Result<RelayReceipt> bind_new(RelayKey key, const RelayMetadata& metadata);

  std::uint64_t receipt_counter_ = 0;
  std::uint64_t epoch_counter_ = 0;
  std::map<RelayKey, RelayBinding> bindings_;
};

}  // namespace kelto::gateway_compat
