#pragma once

// Keeping a Linux machine from idle sleep: a systemd-logind inhibitor lock.
// logind hands back one end of a pipe and keeps the inhibitor while that end
// is open anywhere, so an assertion here is nothing but the descriptor.

#include <memory>
#include <string>
#include <string_view>

#include "kelto_platform/power.hpp"

namespace kelto::power {

class LogindPowerPlatform final : public PowerPlatform {
 public:
  // `bus_address` is the D-Bus address logind is reached at; empty means the
  // system bus. Nothing is connected until the first assertion is wanted.
  explicit LogindPowerPlatform(std::string bus_address = {});

  [[nodiscard]] bool supported() const override { return true; }
  // The held inhibitor, or "power_keep_awake_service_unavailable" when no
  // bus or no logind answers, or "power_keep_awake_os_refused" when logind
  // answered with a refusal.
  [[nodiscard]] Result<std::unique_ptr<IdleSleepAssertion>> prevent_idle_sleep(
      std::string_view name) override;

 private:
  std::string bus_address_;
};

}  // namespace kelto::power
