#include "runtime/channel/families/credential_management/entry/routes.hpp"

namespace kelto::runtime_control::management {

Outcome run(EntryContext&, ContactsStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ContactPrepareAdd&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ContactPrepareEdit&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ContactDelete&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ContactBrowserProbe&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ContactBrowserFill&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, StructuredAutofillStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, StructuredAutofillPrepareAdd&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, StructuredAutofillPrepareEdit&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, StructuredAutofillPurgeSecurityCodes&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, StructuredAutofillDelete&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PaymentBrowserProbe&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PaymentBrowserFill&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, AgentAutofillRecords&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PrepareAgentAutofill&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ExecuteAgentAutofill&, const Lifetime&) { return fail("credential_owner_unavailable"); }

}  // namespace kelto::runtime_control::management
