#pragma once

// A prepared enrollment: reserved in the broker's state under a one-time
// handle before anything secret exists, taken when the entry completes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::enrollment {

// The saved account that an enrollment updates or rebinds, at the store
// version its caller saw.
struct ExistingAccount {
  std::string reference;
  std::uint64_t expected_version = 0;
};

struct EnrollmentTicket {
  CredentialOwner owner;
  std::string label;
  std::string presentation;
  // The saved account being updated or rebound; none for a new login.
  std::optional<std::string> account;
  std::uint64_t expected_version = 0;
  Destination destination;
  std::chrono::steady_clock::time_point expires_at;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool rebind = false;
};

}  // namespace kelto::credentials::enrollment
