#pragma once

// The bodies of the native credential commands of the main window: the
// entry that enrolls a saved login, and the reveal of a saved password
// after the device owner proved themselves. Both take the ticket the
// runtime issued for one user action and run that action natively; the
// secrets stay between the native window and the credential broker.

#include <functional>
#include <memory>
#include <string_view>

#include "kelto_platform/native_dialogs.hpp"
#include "main/commands/dispatcher.hpp"
#include "runtime/credentials/device_auth/device_auth.hpp"

namespace kelto::credentials {
class CredentialBroker;
}  // namespace kelto::credentials

namespace kelto::credential_commands {

// What the commands run on besides the broker.
struct NativeParts {
  std::shared_ptr<platform::CredentialWindows> windows;
  std::shared_ptr<credentials::DeviceAuthenticator> authenticator;
  // Runs a task on the main thread; false when it cannot be sent.
  std::function<bool(std::function<void()>)> run_on_main;
};

using BrokerSource = std::function<Result<std::shared_ptr<credentials::CredentialBroker>>()>;

// Called off the main thread; the entry itself runs on the main thread.
// The account summary, JSON null when the window closed without details,
// or the reason code.
[[nodiscard]] dispatch::Answer enroll_saved_login(std::string_view window_label, std::string_view ticket,
                                                  const BrokerSource& broker, const NativeParts& parts);
// Called off the main thread: the prompt runs here, the alert on the main
// thread. {"status": "revealed"} or the reason code.
[[nodiscard]] dispatch::Answer reveal_saved_login(std::string_view window_label, std::string_view ticket,
                                                  const BrokerSource& broker, const NativeParts& parts);

// Registers both bodies over the runtime controller's broker, the shell's
// credential windows and the system's device-owner prompt.
void register_bodies(dispatch::Registry& registry);

}  // namespace kelto::credential_commands
