#pragma once

// The in-memory claims of one runtime session: approval, cancellation and
// scheduler leases. Each table maps a run identifier (compared byte for byte)
// to at most one lease that lives 30 seconds on the monotonic clock; dead
// leases are purged by the next claim or release of the same table, so no
// timer thread is needed. Nothing here is ever written to disk: a new session
// starts with empty tables.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "kelto_core/sync.hpp"

namespace kelto::runtime_control {

using LeaseInstant = std::chrono::steady_clock::time_point;
// The monotonic clock the leases are measured on; tests give their own.
using LeaseClock = std::function<LeaseInstant()>;

inline constexpr std::chrono::seconds kDurableLeaseLifetime{30};

struct DurableApprovalLease {
  std::string pending_request_id;
  std::uint64_t expected_state_version = 0;
  LeaseInstant expires_at{};
};

struct DurableCancellationLease {
  std::uint64_t expected_state_version = 0;
  LeaseInstant expires_at{};
};

struct DurableSchedulerLease {
  std::string worker_id;
  LeaseInstant expires_at{};
};

template <class Lease>
struct LeaseTable {
  std::map<std::string, Lease, std::less<>> leases;

  // A lease is live strictly before its expiry; every other one goes.
  void purge(LeaseInstant now) { std::erase_if(leases, [&](const auto& entry) { return entry.second.expires_at <= now; }); }
};

using DurableApprovalLeases = LeaseTable<DurableApprovalLease>;
using DurableCancellationLeases = LeaseTable<DurableCancellationLease>;
using DurableSchedulerLeases = LeaseTable<DurableSchedulerLease>;

// The three tables of a session, each behind a lock of its own; no operation
// holds two of them.
struct DurableLeaseTables {
  Guarded<DurableApprovalLeases> approvals;
  Guarded<DurableCancellationLeases> cancellations;
  Guarded<DurableSchedulerLeases> scheduler;
  // Set before the session serves, never changed after.
  LeaseClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The runtime's data root of the session's launch: every database the
// runtime names is opened only inside it. Recorded once the launch is known;
// until then (or for a launch without one) it is empty and every database
// operation is refused by the stores' own path check.
class SessionDataRoot {
 public:
  void set(std::filesystem::path root) {
    std::scoped_lock lock(mutex_);
    root_ = std::move(root);
  }
  [[nodiscard]] std::filesystem::path get() const {
    std::scoped_lock lock(mutex_);
    return root_.value_or(std::filesystem::path());
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> root_;
};

}  // namespace kelto::runtime_control
