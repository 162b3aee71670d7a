#pragma once

// The freedesktop Secret Service (a keyring daemon on the session bus) as a
// secret-item store, through libsecret. Items carry the attributes "service"
// and "account" of one schema and sit in the default collection.
//
// Nothing connects when the store is made: the bus connection (and the
// library's worker thread) comes with the first operation, so a process has
// set its signal handling up before any such thread exists. Silent reads
// never unlock: a locked item answers access_denied. Interactive reads may
// unlock through the desktop's prompter; a dismissed prompt is
// access_denied. A bus or service that does not answer is unavailable.

#include <memory>

#include "kelto_platform/secret_item_store.hpp"

namespace kelto::secret_service {

// Whether this build has the Secret Service client at all.
[[nodiscard]] bool available_in_build();

// The store; null when the build has no Secret Service client.
[[nodiscard]] std::shared_ptr<platform::SecretItemStore> open_store();

}  // namespace kelto::secret_service
