#pragma once

// The part of the browser policy state that person signing checks: the
// browser-task preparations waiting for a person's consent, each with its
// shared pending person request, and the exact-record check that a
// preparation is still the one that was copied. The browser task policy owns
// these records and fills the map; the session keeps the state behind its
// own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/channel/families/browser/browser_task_records.hpp"

namespace kelto::runtime_control {

// The decision recorded on a pending person request.
enum class PersonDecision : std::uint8_t {
  undecided = 0,
  approved = 1,
  denied = 2,
  approved_and_consumed = 3,
};

// One approval request of a browser task that waits for the person. Shared
// between the preparation and whoever records or consumes the decision.
class NativePendingPersonRequest {
 public:
  NativePendingPersonRequest(std::string request_id, std::string preparation_key)
      : request_id_(std::move(request_id)), preparation_key_(std::move(preparation_key)) {}
  [[nodiscard]] const std::string& request_id() const noexcept { return request_id_; }
  [[nodiscard]] const std::string& preparation_key() const noexcept { return preparation_key_; }
  // Poisoned: "browser_policy_unavailable".
  Guarded<PersonDecision> decision{PersonDecision::undecided};

 private:
  std::string request_id_;
  std::string preparation_key_;
};

struct PendingTaskPreparation {
  BrowserTaskLookup lookup;
  // Present while the task waits for a person's consent.
  std::shared_ptr<NativePendingPersonRequest> person_request;
  // The binding of the task to its source; absent once unbound.
  std::optional<std::string> task_binding;
};

struct BrowserTaskPreparations {
  // Preparation key to preparation, in key order.
  std::map<std::string, PendingTaskPreparation> pending;
};

struct BrowserPolicyState {
  BrowserTaskPreparations preparations;
};

namespace consent {

// Nothing when `key` still holds a preparation with the copy's identity,
// the very same pending person request and a current task binding; else
// "browser_task_revoked".
[[nodiscard]] Status exact_record(const std::map<std::string, PendingTaskPreparation>& pending,
                                  const std::string& key, const PendingTaskPreparation& copied,
                                  const std::shared_ptr<NativePendingPersonRequest>& person_request);

}  // namespace consent
}  // namespace kelto::runtime_control
