#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/replies.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

// A deletion asks the person only when the broker's receipt calls for it.
Outcome run(EntryContext& context, Delete& request, const Lifetime& lifetime) {
  auto receipt = KELTO_TRY(
      confirmation::delete_account(context, request.owner, request.account_ref, request.expected_version, lifetime));
  return receipt.to_value();
}

Outcome run(EntryContext& context, PurgeProfile& request, const Lifetime& lifetime) {
  auto receipt = KELTO_TRY(confirmation::purge_profile(context, request.owner, lifetime));
  return receipt.to_value();
}

// Pending enrollments go, and every registered request is cancelled.
Outcome run(EntryContext& context, InvalidateEnrollment&, const Lifetime&) {
  KELTO_TRY_STATUS(context.broker->invalidate_enrollments());
  return status_reply("cancelled");
}

}  // namespace kelto::runtime_control::management
