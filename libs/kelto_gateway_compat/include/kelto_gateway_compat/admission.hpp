#pragma once

// Gateway admission: which client connections are admitted to which gateway
// session, and the cursors published to each session, so that a
// reconnecting client learns whether it may replay or must reconcile.
//
// The state has no lock of its own; its owner keeps it behind a mutex. Every
// refusal leaves the state as it was.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::gateway_compat {

inline constexpr std::size_t kMaxIdentifierBytes = 256;
inline constexpr std::size_t kMaxCapabilities = 32;
inline constexpr std::size_t kMaxReplayScopes = 256;
inline constexpr std::size_t kMaxReplayCursors = 256;

enum class ReplayDecision : std::uint8_t { replay, noop, reconcile };

// "replay", "noop" or "reconcile", as the gateway operations report them.
[[nodiscard]] std::string_view decision_name(ReplayDecision decision) noexcept;

struct GatewayBinding {
  std::string tenant_id;
  std::string workspace_id;
  std::string gateway_session_id;
  std::optional<std::string> client_kind;
  std::vector<std::string> client_capabilities;
  std::uint64_t receipt = 0;
};

// Ordered by tenant, then workspace, then session, each bytewise.
struct GatewayReplayScope {
  std::string tenant_id;
  std::string workspace_id;
  std::string gateway_session_id;
  friend auto operator<=>(const GatewayReplayScope&, const GatewayReplayScope&) = default;
};

struct GatewayReplayWindow {
  std::deque<std::uint64_t> replayable_cursors;  // oldest first, at most 256
  std::uint64_t latest_cursor = 0;
  std::uint64_t reset_floor = 0;      // last publication that cannot be replayed
  std::uint64_t retention_floor = 0;  // highest cursor dropped from the list
};

struct ReplayAdmission {
  std::uint64_t cursor = 0;
  ReplayDecision decision = ReplayDecision::noop;
  friend bool operator==(const ReplayAdmission&, const ReplayAdmission&) = default;
};

class GatewayAdmissionState {
 public:
  GatewayAdmissionState() = default;
  // Counters that resume from given values; a new session starts at zero.
  GatewayAdmissionState(std::uint64_t receipt_counter, std::uint64_t cursor_counter)
      : receipt_counter_(receipt_counter), cursor_counter_(cursor_counter) {}

  // The new receipt of the connection.
  [[nodiscard]] Result<std::uint64_t> admit(std::string_view connection_id,
                                            std::string_view tenant_id,
                                            std::string_view workspace_id,
                                            std::string_view gateway_session_id,
                                            std::optional<std::string_view> client_kind,
                                            std::span<const std::string> client_capabilities);

  [[nodiscard]] Result<ReplayAdmission> admit_replay(std::string_view connection_id,
                                                     std::uint64_t receipt,
                                                     std::string_view tenant_id,
                                                     std::string_view workspace_id,
                                                     std::string_view gateway_session_id,
                                                     std::uint64_t last_cursor);

  [[nodiscard]] Result<bool> has_presence(std::string_view tenant_id,
                                          std::string_view workspace_id,
                                          std::string_view gateway_session_id,
                                          std::optional<std::string_view> client_kind,
                                          std::optional<std::string_view> capability) const;

  // The new cursor, published to one or two sessions of a workspace.
  [[nodiscard]] Result<std::uint64_t> publish_cursor(
      bool replayable, std::string_view tenant_id, std::string_view workspace_id,
      std::span<const std::string> gateway_session_ids);

  // True when the binding was removed, false when there was none.
  [[nodiscard]] Result<bool> release(std::string_view connection_id, std::uint64_t receipt);

  // The last cursor published to any scope (0 before the first): what most
  // answers report as the latest cursor.
  [[nodiscard]] std::uint64_t cursor_sequence() const noexcept { return cursor_counter_; }

  [[nodiscard]] const GatewayReplayWindow* window(const GatewayReplayScope& scope) const;
  [[nodiscard]] std::size_t scope_count() const noexcept { return windows_.size(); }
  [[nodiscard]] const GatewayBinding* binding(std::string_view connection_id) const;

 private:
  void evict_first_scope();

  std::uint64_t receipt_counter_ = 0;
  std::uint64_t cursor_counter_ = 0;
  // Once a scope was forgotten, a scope without a window may be one of them.
  bool scope_evicted_ = false;
  std::map<GatewayReplayScope, GatewayReplayWindow> windows_;
  std::map<std::string, GatewayBinding, std::less<>> bindings_;
};

}  // namespace kelto::gateway_compat
