#include "runtime/channel/families/credential_management/entry/routes.hpp"

namespace kelto::runtime_control::management {

Outcome run(EntryContext&, BrowserDismiss&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, BrowserOffer&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, BrowserDecision&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, BrowserUse&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PrepareBrowserReset&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, CompleteBrowserReset&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, PrepareSignIn&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, ExecuteSignIn&, const Lifetime&) { return fail("credential_owner_unavailable"); }

Outcome run(EntryContext&, CancelUse&, const Lifetime&) { return fail("credential_owner_unavailable"); }

}  // namespace kelto::runtime_control::management
