#pragma once

// The person's choice of a Google account for a sign-in page of the in-app
// browser, made in a native picker on the main thread so that neither the
// page, the runtime nor the agent sees it being made. The waiting side gives
// up as soon as the page stops waiting for the choice.

#include <string_view>

#include "runtime/channel/families/credential_management/entry/context.hpp"
#include "runtime/credentials/types/owner.hpp"

namespace kelto::runtime_control::management::google_account_confirmation {

// The chosen account applied to the page (the provider's JSON value);
// "credential_entry_cancelled" when the picker was closed, the request
// cancelled, the session stopping, the time up or the offer no longer
// current; "credential_entry_native_unavailable" without an event loop or
// when the picker went away without an answer.
[[nodiscard]] Outcome confirm(EntryContext& context, const credentials::CredentialOwner& owner,
                              std::string_view chat_id, std::string_view tab_id, std::string_view offer_ref,
                              const Lifetime& lifetime);

}  // namespace kelto::runtime_control::management::google_account_confirmation
