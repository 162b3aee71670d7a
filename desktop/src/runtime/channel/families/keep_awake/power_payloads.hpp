#pragma once

// Payload records of the keep-awake operations: named records, so a key that
// is no field name makes the request unreadable.

#include <cstdint>
#include <string>

#include "kelto_core/record.hpp"
#include "kelto_platform/power.hpp"
#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/protocol/wire_enum.hpp"

template <>
inline constexpr auto kelto::json::enum_names<kelto::power::KeepAwakeReason> =
    std::array<std::string_view, 3>{"agent_run", "goal_turn", "wake_up_run"};

namespace kelto::runtime_control {

struct KeepAwakeAcquire {
  WireEnum<power::KeepAwakeReason> reason;
  std::uint64_t lease_ms = 0;
  static constexpr auto keys = json::keys(json::required("reason", &KeepAwakeAcquire::reason),
                                          json::required("lease_ms", &KeepAwakeAcquire::lease_ms));
};

struct KeepAwakeRenew {
  std::string lease_id;
  std::uint64_t lease_ms = 0;
  static constexpr auto keys = json::keys(json::required("lease_id", &KeepAwakeRenew::lease_id),
                                          json::required("lease_ms", &KeepAwakeRenew::lease_ms));
};

struct KeepAwakeRelease {
  std::string lease_id;
  static constexpr auto keys = json::keys(json::required("lease_id", &KeepAwakeRelease::lease_id));
};

}  // namespace kelto::runtime_control
