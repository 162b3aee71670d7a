#pragma once

// Keep-awake leases. The runtime holds short, renewable leases while the
// agent works; one process-wide KeepAwakeOwner keeps them and holds exactly
// one operating-system idle-sleep assertion while at least one lease lives.
//
// PowerPlatform is the operating system's part: on Linux a logind inhibitor
// (power_logind.hpp), which the process-wide owner uses. InMemoryPowerPlatform
// is the tests' stand-in: it records which assertions are held (and can be
// told to refuse), keeping the computer awake in no real way.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"

namespace kelto::power {

using Clock = std::chrono::steady_clock;

enum class KeepAwakeReason : std::uint8_t { agent_run, goal_turn, wake_up_run };

// The assertion name a lease of this reason gives the operating system.
[[nodiscard]] std::string_view assertion_name(KeepAwakeReason reason) noexcept;

// Releases its assertion when destroyed.
class IdleSleepAssertion {
 public:
  virtual ~IdleSleepAssertion() = default;
};

class PowerPlatform {
 public:
  virtual ~PowerPlatform() = default;
  [[nodiscard]] virtual bool supported() const = 0;
  // The handle, or "power_keep_awake_os_refused".
  [[nodiscard]] virtual Result<std::unique_ptr<IdleSleepAssertion>> prevent_idle_sleep(
      std::string_view name) = 0;
};

// Stand-in for the operating system's idle-sleep assertion, for tests:
// records the names of the assertions it holds; a test can make it refuse.
class InMemoryPowerPlatform final : public PowerPlatform {
 public:
  explicit InMemoryPowerPlatform(bool supported = true) : supported_(supported) {}
  [[nodiscard]] bool supported() const override { return supported_; }
  [[nodiscard]] Result<std::unique_ptr<IdleSleepAssertion>> prevent_idle_sleep(
      std::string_view name) override;

  void set_refusing(bool refusing) { refusing_.store(refusing); }
  // Names of the assertions held now, in the order they were taken.
  [[nodiscard]] std::vector<std::string> held() const;
  [[nodiscard]] std::size_t created_count() const;

 private:
  class Assertion;
  void release(std::uint64_t id);

  bool supported_;
  std::atomic<bool> refusing_{false};
  mutable std::mutex mutex_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::map<std::uint64_t, std::string> held_;
  std::uint64_t next_id_ = 1;
  std::size_t created_ = 0;
};

// What every owner operation answers.
struct Outcome {
  std::optional<std::string> lease_id;
  std::optional<std::uint64_t> lease_ms;
  std::string reason_code;
  std::uint64_t lease_count = 0;  // live leases of the caller's session
  bool active = false;            // the assertion is held
  bool supported = false;
};

inline constexpr std::uint64_t kMinLeaseMs = 1000;
inline constexpr std::uint64_t kMaxLeaseMs = 300000;
inline constexpr std::size_t kMaxLeases = 64;

// Exactly 32 characters from 0-9 and a-f.
[[nodiscard]] bool valid_lease_id(std::string_view text) noexcept;

// The sentence shown with a keep-awake reason code.
[[nodiscard]] std::string_view diagnosis(std::string_view reason_code) noexcept;

// Fills the buffer with random bytes or answers false.
using EntropyDraw = EntropySource;

class KeepAwakeOwner {
 public:
  explicit KeepAwakeOwner(std::shared_ptr<PowerPlatform> platform, EntropyDraw entropy = {});

  Outcome acquire(std::string_view session, const std::atomic<bool>& closing,
                  KeepAwakeReason reason, std::uint64_t lease_ms, Clock::time_point now);
  Outcome renew(std::string_view session, const std::atomic<bool>& closing,
                std::string_view lease_id, std::uint64_t lease_ms, Clock::time_point now);
  Outcome release(std::string_view session, std::string_view lease_id, Clock::time_point now);
  Outcome release_session(std::string_view session, Clock::time_point now);
  Outcome status(std::string_view session, Clock::time_point now);

  // Ends the leases whose time has passed; does nothing this time when
  // another caller holds the owner.
  void expire_leases(Clock::time_point now);

  [[nodiscard]] PowerPlatform& platform() const { return *platform_; }

 private:
  struct Lease {
    std::string session;
    KeepAwakeReason reason;
    Clock::time_point end;
  };
  struct State {
    std::map<std::string, Lease> leases;
    std::unique_ptr<IdleSleepAssertion> assertion;
    std::optional<std::string> last_failure;
  };

  void expire(State& state, Clock::time_point now);
  std::string ensure_assertion(State& state, KeepAwakeReason reason);
  std::string current_code(const State& state) const;
  Outcome outcome(const State& state, std::string_view session, std::string code) const;

  std::shared_ptr<PowerPlatform> platform_;
  EntropyDraw entropy_;
  // A holder that fails leaves nothing half-done here (every step is a value
  // update), so the lock is simply taken over rather than refused.
  std::mutex mutex_;
  State state_;
};

// The one owner of the process, created on first use over logind on the
// system bus.
[[nodiscard]] KeepAwakeOwner& process_owner();

// The listener loop's expiry turn for the process-wide owner.
void expire_leases(Clock::time_point now);

}  // namespace kelto::power
