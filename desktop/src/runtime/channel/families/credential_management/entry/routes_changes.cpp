#include "runtime/channel/families/credential_management/entry/routes.hpp"

namespace kelto::runtime_control::management {

Outcome run(EntryContext&, CommandNetworkStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, CommandNetworkPrepare&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, CommandNetworkDelete&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PasswordImportTicket&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PasswordImportRecent&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PasswordImportStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PasswordImportConfirm&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PasswordImportCancel&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, BindImported&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, RequestPasswordChange&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, EnablePasswordChanges&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, RecoverPasswordChange&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PreparePasswordChange&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ExecutePasswordChange&, const Lifetime&) { return fail("credential_owner_unavailable"); }

}  // namespace kelto::runtime_control::management
