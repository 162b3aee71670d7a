#include "runtime/credentials/broker/chrome_authority.hpp"

namespace kelto::credentials {

Status BrokerChromeAdmissions::while_locked(const std::function<void(const AdmittedFlag&)>& with) {
  auto admitted = KELTO_TRY(lock());
  with([&](const run_cancellation::CancelFlag& flag) {
    for (const auto& [path, held] : *admitted) {
      if (held == flag) return true;
    }
    return false;
  });
  return ok();
}

Result<Guarded<AdmittedChromeUses>::Lock> BrokerChromeAdmissions::lock() {
  return admitted_.lock("credential_owner_unavailable");
}

Result<Guarded<ChromeExchanges>::Lock> ChromeCredentialAuthority::lock() { return exchanges_.lock(kUnavailable); }

void ChromeCredentialAuthority::cancel_exchanges() {
  auto exchanges = lock();
  if (!exchanges) return;
  for (const auto& [id, flag] : (*exchanges)->pending) run_cancellation::set(flag);
  for (const auto& [id, flag] : (*exchanges)->admitted) run_cancellation::set(flag);
  (*exchanges)->pending.clear();
}

}  // namespace kelto::credentials
