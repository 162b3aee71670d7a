#pragma once

// One function per action: the checks before the broker is asked, the
// operation it is asked for, and the reply. The entry has already
// registered, checked cancellation and written the admission line.

#include "runtime/channel/families/credential_management/entry/context.hpp"
#include "runtime/channel/families/credential_management/requests.hpp"

namespace kelto::runtime_control::management {

// Registration, the cancellation check, the admission line (then the
// descriptor is closed; -1: none), and the action.
[[nodiscard]] Outcome manage(EntryContext& context, Request request, const Lifetime& lifetime, int admission_fd);

// Saved logins: status, eligible accounts, the tickets of the enrollment, update, rebind and protected-action flows, and the lifecycle steps.
[[nodiscard]] Outcome run(EntryContext& context, DeleteAccounts& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, LoginStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PrepareEnrollment& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Update& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PrepareProtectedAction& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Revoke& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Delete& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Recover& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Enable& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Rename& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Rebind& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, Accounts& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PurgeProfile& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, InvalidateEnrollment& request, const Lifetime& lifetime);

// Login offers of a tab, fills the person asks for, agent sign-ins, cancellation of a run's use and the browser profile reset.
[[nodiscard]] Outcome run(EntryContext& context, BrowserDismiss& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, BrowserOffer& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, BrowserDecision& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, BrowserUse& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PrepareBrowserReset& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, CompleteBrowserReset& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PrepareSignIn& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ExecuteSignIn& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, CancelUse& request, const Lifetime& lifetime);

// Contacts, structured autofill records and the fills of an agent run.
[[nodiscard]] Outcome run(EntryContext& context, ContactsStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ContactPrepareAdd& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ContactPrepareEdit& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ContactDelete& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ContactBrowserProbe& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ContactBrowserFill& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, StructuredAutofillStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, StructuredAutofillPrepareAdd& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, StructuredAutofillPrepareEdit& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, StructuredAutofillPurgeSecurityCodes& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, StructuredAutofillDelete& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PaymentBrowserProbe& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PaymentBrowserFill& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, AgentAutofillRecords& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PrepareAgentAutofill& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ExecuteAgentAutofill& request, const Lifetime& lifetime);

// Password import, password changes and the token providers of agent commands.
[[nodiscard]] Outcome run(EntryContext& context, CommandNetworkStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, CommandNetworkPrepare& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, CommandNetworkDelete& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PasswordImportTicket& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PasswordImportRecent& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PasswordImportStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PasswordImportConfirm& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PasswordImportCancel& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, BindImported& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, RequestPasswordChange& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, EnablePasswordChanges& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, RecoverPasswordChange& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, PreparePasswordChange& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, ExecutePasswordChange& request, const Lifetime& lifetime);

// Deletions a paired phone asks for, each checked against the phone's current relay binding.
[[nodiscard]] Outcome run(EntryContext& context, MobileDeletePrepare& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileDeleteExecute& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileDeleteStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileContactDeletePrepare& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileContactDeleteExecute& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileContactDeleteStatus& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileStructuredDeletePrepare& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileStructuredDeleteExecute& request, const Lifetime& lifetime);
[[nodiscard]] Outcome run(EntryContext& context, MobileStructuredDeleteStatus& request, const Lifetime& lifetime);

}  // namespace kelto::runtime_control::management
