#pragma once

// What the credential-management entry works with: the session's broker,
// its browser manager, the paired phones' relay bindings, the way to ask the
// person on the main thread, and the delivery parts of the credential store
// that live elsewhere. Built once per session by the composition root.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/credential_management/entry/seams/autofill.hpp"
#include "runtime/channel/families/credential_management/entry/seams/changes.hpp"
#include "runtime/channel/families/credential_management/entry/seams/destinations.hpp"
#include "runtime/channel/families/credential_management/entry/seams/sign_in.hpp"
#include "runtime/channel/families/gateway/gateway_policy.hpp"

namespace kelto::platform {
class CredentialWindows;
}
namespace kelto::credentials {
class CredentialBroker;
}

namespace kelto::runtime_control {
class BrowserProcessManager;
}

namespace kelto::runtime_control::management {

// The request's lifetime flag: set when the runtime's connection ends, when
// the broker cancels its management requests, or when a confirmation gives
// up waiting.
using Lifetime = std::shared_ptr<std::atomic<bool>>;

// An action's reply, or the reason code it was refused with.
using Outcome = Result<json::Value>;

// How long a native confirmation may wait and how often the waiting side
// looks again; tests shorten them.
struct ConfirmationLimits {
  std::chrono::milliseconds wait{std::chrono::seconds(900)};
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds picker_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds picker_poll{200};
};

// The main thread's side of a confirmation.
struct ConfirmationParts {
  // The credential windows (shown on the main thread only).
  std::shared_ptr<platform::CredentialWindows> windows;
  // Runs a job on the application's main thread; false when the event loop
  // is gone or the job could not be posted.
  std::function<bool(std::function<void()>)> run_on_main;
  ConfirmationLimits limits{};
};

struct EntryContext {
  // Null while the session has no broker: every action then answers
  // "credential_owner_unavailable".
  std::shared_ptr<credentials::CredentialBroker> broker;
  std::shared_ptr<BrowserProcessManager> browser;
  // Shared with the gateway family, which changes the bindings.
  std::shared_ptr<RelayBindingSlot> relay_bindings;
  ConfirmationParts confirmations;
  // The session's stop flag; owned by the session, which outlives the
  // entry's handler.
  const std::atomic<bool>* stopping = nullptr;
  // Sign-in and autofill delivery (destinations, sign-in, autofill), and
  // password import and change: each answers "credential_owner_unavailable"
  // until its part is built.
  std::shared_ptr<DestinationSurfaces> destinations;
  std::shared_ptr<SignInSurfaces> sign_in;
  std::shared_ptr<AutofillSurfaces> autofill;
  std::shared_ptr<CredentialChanges> changes;
};

}  // namespace kelto::runtime_control::management
