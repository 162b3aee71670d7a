#pragma once

// A prepared use of a saved login: what it will fill, whose record, and the
// record's state when the use was prepared. The lease lives in the broker's
// state under its one-time handle until it is executed, expires or is
// dropped because its login or profile changed.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::credentials::uses {

// Where the prepared use will put the secret.
struct PreparedUseTarget {
  enum class Kind : std::uint8_t { browser, native, password_change };
  Kind kind = Kind::browser;
  // The destination the record must match.
  Destination destination;
  // The delivery side's own reference of the prepared destination (the
  // in-app browser's or the native application's); opaque here.
  std::string reference;
};

struct UseLease {
  PreparedUseTarget target;
  CredentialOwner owner;
  std::string account_ref;
  std::uint64_t version = 0;
  std::uint64_t generation = 0;
  std::string operation_id;
  Destination destination;
  std::chrono::steady_clock::time_point expires;
  std::shared_ptr<std::atomic<bool>> cancelled;
  bool password_change = false;
  bool auto_approved = false;
};

}  // namespace kelto::credentials::uses
