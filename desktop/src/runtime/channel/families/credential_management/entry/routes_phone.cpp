#include "runtime/channel/families/credential_management/entry/routes.hpp"

namespace kelto::runtime_control::management {

Outcome run(EntryContext&, MobileDeletePrepare&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileDeleteExecute&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileDeleteStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileContactDeletePrepare&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileContactDeleteExecute&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileContactDeleteStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileStructuredDeletePrepare&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileStructuredDeleteExecute&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, MobileStructuredDeleteStatus&, const Lifetime&) { return fail("credential_owner_unavailable"); }

}  // namespace kelto::runtime_control::management
