#pragma once

// The broker's Chrome side: the admissions of Chrome sign-ins (one cancel
// flag per record path, looked at by use registration under the use
// controls) and the session's Chrome credential authority with its pending
// and admitted exchanges, which the broker cancels whenever execution
// authority is withdrawn.
//
// Reason codes: "credential_owner_unavailable" (a poisoned admissions lock),
// "credential_chrome_authority_unavailable" (a poisoned authority lock).

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/credentials/run_cancellation/run_authority.hpp"

namespace kelto::credentials {

class CredentialBroker;

using AdmittedChromeUses = std::map<std::string, run_cancellation::CancelFlag, std::less<>>;

// Admitted Chrome uses keyed by record path; setting a flag cancels its use.
class BrokerChromeAdmissions final : public run_cancellation::ChromeAdmissions {
 public:
  [[nodiscard]] Status while_locked(const std::function<void(const AdmittedFlag&)>& with) override;
  [[nodiscard]] Result<Guarded<AdmittedChromeUses>::Lock> lock();

 private:
  Guarded<AdmittedChromeUses> admitted_;
};

struct ChromeExchanges {
  // Exchanges asked for and not yet answered, by command identifier.
  std::map<std::string, run_cancellation::CancelFlag, std::less<>> pending;
  // Exchanges under way for a prepared execution, by command identifier.
  std::map<std::string, run_cancellation::CancelFlag, std::less<>> admitted;
};

// One per runtime session, created by the broker when the controller
// attaches it; it refers back to the broker weakly so that neither keeps the
// other alive.
class ChromeCredentialAuthority {
 public:
  static constexpr std::string_view kUnavailable = "credential_chrome_authority_unavailable";

  explicit ChromeCredentialAuthority(std::weak_ptr<CredentialBroker> broker) : broker_(std::move(broker)) {}
  ChromeCredentialAuthority(const ChromeCredentialAuthority&) = delete;
  ChromeCredentialAuthority& operator=(const ChromeCredentialAuthority&) = delete;

  [[nodiscard]] Result<Guarded<ChromeExchanges>::Lock> lock();
  // Drops the pending exchanges and sets the flag of every pending and
  // admitted one; a poisoned lock is skipped.
  void cancel_exchanges();
  [[nodiscard]] std::shared_ptr<CredentialBroker> broker() const { return broker_.lock(); }

 private:
  std::weak_ptr<CredentialBroker> broker_;
  Guarded<ChromeExchanges> exchanges_;
};

}  // namespace kelto::credentials
