#pragma once

// A value behind a mutex that remembers when a holder left by an exception.
// Such a lock is never waited on or repaired again: every later attempt is
// answered with the caller's reason code (ending in "_poisoned" or
// "_unavailable").

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kelto_core/result.hpp"

namespace kelto {

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = default;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Waits for the lock; fails with `poisoned_code` once the lock is poisoned.
  [[nodiscard]] Result<Lock> lock(std::string_view poisoned_code) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (poisoned()) return fail(poisoned_code);
    return Lock(this, std::move(lock));
  }

  // Waits for the lock even when it is poisoned, for the few steps that must
  // still run then (a count that has to stay exact); the value may be left
  // half-changed by the holder that failed.
  [[nodiscard]] Lock lock_ignoring_poison() { return Lock(this, std::unique_lock<std::mutex>(mutex_)); }

  // Takes the lock only when it is free: nothing when another holder has it.
  [[nodiscard]] Result<std::optional<Lock>> try_lock(std::string_view poisoned_code) {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::optional<Lock>{};
    if (poisoned()) return fail(poisoned_code);
    return std::optional<Lock>(Lock(this, std::move(lock)));
  }

  [[nodiscard]] bool poisoned() const noexcept {
    return poisoned_.load(std::memory_order_acquire);
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace kelto
