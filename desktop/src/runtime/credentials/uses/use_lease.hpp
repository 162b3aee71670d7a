#pragma once

// A prepared use of a saved login: what it will fill, whose record, and the
// record's state when the use was prepared. The lease lives in the broker's
// state under its one-time handle until it is executed, expires or is
// dropped because the session that prepared it ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "kelto_core/required.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"
#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/uses/delivery.hpp"
#include "runtime/credentials/uses/run_mode.hpp"

namespace kelto::credentials::uses {

// A lease not executed within this time is refused and purged.
inline constexpr std::chrono::seconds kLeaseLifetime{60};
// A use's registration bounds it for this long after its preparation.
inline constexpr std::chrono::seconds kUseDeadline{180};
inline constexpr std::size_t kMaxPreparedUses = 128;

// The target of a tool-driven password change; a saved sign-in never
// executes one.
struct PasswordChangeTarget {
  Destination destination;
};

// Where the prepared use will put the secret.
struct PreparedUseTarget {
  std::variant<PreparedBrowserDestination, NativeDestination, PasswordChangeTarget> kind;

  // The destination the record must match.
  [[nodiscard]] const Destination& destination() const noexcept {
    return std::visit([](const auto& target) -> const Destination& { return target.destination; }, kind);
  }
  template <class T>
  [[nodiscard]] const T* as() const noexcept {
    return std::get_if<T>(&kind);
  }
};

struct UseLease {
  PreparedUseTarget target;
  CredentialOwner owner;
  std::string account_ref;
  std::uint64_t version = 0;
  std::uint64_t generation = 0;
  // Written into the record while the use is in flight.
  std::string operation_id;
  Destination destination;
  std::chrono::steady_clock::time_point expires;
  // The same flag as the use's registration in the run authority.
  run_cancellation::CancelFlag cancelled;
  bool password_change = false;
  // Executed without the user's confirmation.
  bool auto_approved = false;
};

// A saved sign-in as the management request asks for it.
struct SavedSignInRequest {
  CredentialOwner owner;
  std::string run_id;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  CredentialRunMode run_mode = CredentialRunMode::guarded;
};

struct PreparedUse {
  std::string handle;  // 64 hex, good for one execution
  std::string account_label;
  std::string destination_label;
  // "consent" when exactly one account was eligible, else "account_choice".
  std::string next_step;
  bool requires_confirmation = true;
};

// What the broker's saved-login uses are delivered through; the composition
// root passes the real sides as they are wired.
struct UseServices {
  Required<BrowserDelivery> browser = unavailable<BrowserDelivery>();
  Required<NativeDelivery> native = unavailable<NativeDelivery>();
};

}  // namespace kelto::credentials::uses
