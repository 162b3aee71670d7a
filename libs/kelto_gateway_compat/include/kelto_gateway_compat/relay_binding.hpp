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

#include "kelto_core/result.hpp"

namespace kelto::gateway_compat {

inline constexpr std::size_t kMaxRelayDevicesPerHost = 32;

struct RelayMetadata {
  std::string account_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string host_id;
  std::string recipient_key_id;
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

  [[nodiscard]] Result<RelayReceipt> bind_generation(const RelayMetadata& metadata,
                                                     std::optional<std::uint64_t> generation);
  [[nodiscard]] Result<RelayReceipt> check_generation(
      const RelayMetadata& metadata, std::optional<std::uint64_t> generation) const;
  [[nodiscard]] Result<RelayReceipt> check(const RelayMetadata& metadata) const {
    return check_generation(metadata, std::nullopt);
  }
  // True when a binding was removed, false when there was none.
  [[nodiscard]] Result<bool> revoke_generation(const RelayMetadata& metadata,
                                               std::optional<std::uint64_t> generation);

  [[nodiscard]] std::size_t size() const noexcept { return bindings_.size(); }

 private:
  // Account, tenant, workspace, device, host.
  using RelayKey = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  static RelayKey key_of(const RelayMetadata& metadata);
  Result<RelayReceipt> bind_new(RelayKey key, const RelayMetadata& metadata,
                                std::optional<std::uint64_t> generation);

  std::uint64_t receipt_counter_ = 0;
  std::uint64_t epoch_counter_ = 0;
  std::map<RelayKey, RelayBinding> bindings_;
};

}  // namespace kelto::gateway_compat
