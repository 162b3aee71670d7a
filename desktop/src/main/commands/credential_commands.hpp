#pragma once

// The bodies of the native credential commands of the main window: the
// entry that enrolls a saved login, the reveal of a saved password after
// the device owner proved themselves, the contact, structured autofill and
// command-network token editors, and the choice of a password export to
// import. Each takes the ticket the runtime issued for one user action and
// runs that action natively; the secrets stay between the native window
// and the credential broker.

#include <functional>
#include <memory>
#include <string_view>

#include "kelto_platform/native_dialogs.hpp"
#include "main/commands/credential_editors.hpp"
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
  // The shell's file dialog; blocks the calling worker.
  std::function<Result<shell::ChosenFiles>(const shell::FileDialog&)> pick_files;
  // The broker's editors and import tickets.
  std::shared_ptr<EditorServices> editors;
};

using BrokerSource = std::function<Result<std::shared_ptr<credentials::CredentialBroker>>()>;

// Called off the main thread; the capability runs as one job on the main
// thread, where the native windows live, and the command waits for its
// answer. Each answers what the window produced, JSON null when the person
// closed it without saving ({"status": "cancelled"} for the token editor),
// or the reason code.
[[nodiscard]] dispatch::Answer enroll_saved_login(std::string_view window_label, std::string_view ticket,
                                                  const BrokerSource& broker, const NativeParts& parts);
[[nodiscard]] dispatch::Answer edit_contact_info(std::string_view window_label, std::string_view ticket,
                                                 const BrokerSource& broker, const NativeParts& parts);
[[nodiscard]] dispatch::Answer edit_structured_autofill(std::string_view window_label, std::string_view ticket,
                                                        const BrokerSource& broker, const NativeParts& parts);
[[nodiscard]] dispatch::Answer edit_command_network_credential(std::string_view window_label,
                                                               std::string_view ticket, const BrokerSource& broker,
                                                               const NativeParts& parts);
// Called off the main thread: the prompt runs here, the alert on the main
// thread. {"status": "revealed"} or the reason code.
[[nodiscard]] dispatch::Answer reveal_saved_login(std::string_view window_label, std::string_view ticket,
                                                  const BrokerSource& broker, const NativeParts& parts);
// Called on a blocking worker, where the file dialog and the file's reading
// run: the import's receipt, JSON null when no file was chosen, or the
// reason code.
[[nodiscard]] dispatch::Answer pick_password_import_export(std::string_view window_label, std::string_view ticket,
                                                           const BrokerSource& broker, const NativeParts& parts);

// Registers the bodies over the runtime controller's broker, the shell's
// credential windows and file dialog, the system's device-owner prompt and
// the given editors.
void register_bodies(dispatch::Registry& registry, std::shared_ptr<EditorServices> editors);

}  // namespace kelto::credential_commands
