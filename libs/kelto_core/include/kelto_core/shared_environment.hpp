#pragma once

// The desktop's own environment as one shared, lock-guarded value. Start-up
// reads the process environment into it once; from then on every "set" or
// "remove" of a desktop variable changes this value, never the real process
// environment (which must not change once a second thread exists), and every
// child gets its environment built from a snapshot of it.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/env.hpp"

namespace kelto {

class SharedEnvironment {
 public:
  SharedEnvironment() = default;
  explicit SharedEnvironment(Environment initial) : env_(std::move(initial)) {}
  SharedEnvironment(const SharedEnvironment&) = delete;
  SharedEnvironment& operator=(const SharedEnvironment&) = delete;

  [[nodiscard]] Environment snapshot() const {
    std::lock_guard lock(mutex_);
    return env_;
  }
  // The raw value, untrimmed.
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto value = env_.get(name);
    return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
  }
  // The value read as every desktop lookup reads it: trimmed, absent when
  // blank or not valid text.
  [[nodiscard]] std::optional<std::string> trimmed(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return desktop_release::trimmed_env_var(env_, name);
  }
  void set(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    env_.set(name, value);
  }
  bool remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    return env_.remove(name);
  }

 private:
  mutable std::mutex mutex_;
  Environment env_;
};

}  // namespace kelto
