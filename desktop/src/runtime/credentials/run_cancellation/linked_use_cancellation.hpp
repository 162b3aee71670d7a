#pragma once

// Links a use's cancel flag to whatever started the use and to a deadline:
// a watcher thread sets the use's flag once the source flag is set or the
// deadline passes. Dropping the guard ends the watcher without touching the
// flag.
//
// Reason code: "credential_owner_unavailable" (the thread cannot start).

#include <string_view>
#include <thread>

#include "kelto_core/result.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"

namespace kelto::credentials::run_cancellation {

// The watcher's logical name; Linux keeps 15 bytes of it.
inline constexpr std::string_view kLifetimeThreadName = "credential-request-lifetime";
inline constexpr const char* kLifetimeThreadOsName = "cred-req-life";
inline constexpr std::chrono::milliseconds kLifetimePoll{25};

class LinkedUseCancellation {
 public:
  // With the target already set, the source set or the deadline passed, the
  // target is set at once and no thread starts.
  [[nodiscard]] static Result<LinkedUseCancellation> start(CancelFlag target, CancelFlag source, Instant deadline);

  LinkedUseCancellation(LinkedUseCancellation&&) noexcept = default;
  LinkedUseCancellation& operator=(LinkedUseCancellation&&) noexcept = default;
  ~LinkedUseCancellation() = default;  // the jthread stops and joins the watcher

  [[nodiscard]] bool watching() const noexcept { return watcher_.joinable(); }

 private:
  LinkedUseCancellation() = default;
  std::jthread watcher_;
};

}  // namespace kelto::credentials::run_cancellation
