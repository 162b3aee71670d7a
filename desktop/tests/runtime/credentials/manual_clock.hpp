#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::testing {

// A monotonic clock the test moves by hand; copies share one time.
class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  ManualClock() : now_(std::make_shared<std::atomic<TimePoint>>(std::chrono::steady_clock::now())) {}
  [[nodiscard]] TimePoint now() const { return now_->load(); }
  void advance(std::chrono::milliseconds by) { now_->store(now_->load() + by); }
  [[nodiscard]] vault::MonotonicClock clock() const {
    return [now = now_] { return now->load(); };
  }
  [[nodiscard]] vault::SessionOptions options() const {
    vault::SessionOptions options;
    options.clock = clock();
    return options;
  }

 private:
  std::shared_ptr<std::atomic<TimePoint>> now_;
};

}  // namespace kelto::credentials::testing
