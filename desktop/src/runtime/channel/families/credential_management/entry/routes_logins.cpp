#include "runtime/channel/families/credential_management/entry/routes.hpp"

namespace kelto::runtime_control::management {

Outcome run(EntryContext&, DeleteAccounts&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, LoginStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PrepareEnrollment&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Update&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PrepareProtectedAction&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Revoke&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Recover&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Enable&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Rename&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Rebind&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, Accounts&, const Lifetime&) { return fail("credential_owner_unavailable"); }

}  // namespace kelto::runtime_control::management
