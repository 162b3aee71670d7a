#pragma once

// What the launch paths need from other parts of the desktop: the
// secret-store bootstrap check before a packaged launch, and the start-up
// log of the shell. Each is an interface; the bootstrap check's stand-ins
// are in unavailable_services.hpp.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_platform/native_dialogs.hpp"

namespace kelto::launch {

// The keychain-held bootstrap values of the local secret store.
class VaultBootstrap {
 public:
  static constexpr std::string_view kUnavailable = "vault_bootstrap_store_unavailable";
  virtual ~VaultBootstrap() = default;
  // Verifies (and migrates after consent) the values of the build mode
  // before a runtime launch.
  [[nodiscard]] virtual Status prepare_for_launch(bool packaged) = 0;
};

// Makes the bootstrap check of a launch path over the desktop's environment
// value, asking the consent to a migration through `dialogs` (null: a
// migration is refused, as in the native command line).
class VaultBootstraps {
 public:
  static constexpr std::string_view kUnavailable = VaultBootstrap::kUnavailable;
  virtual ~VaultBootstraps() = default;
  [[nodiscard]] virtual std::shared_ptr<VaultBootstrap> for_launch(
      std::shared_ptr<SharedEnvironment> env, std::shared_ptr<platform::NativeDialogs> dialogs) = 0;
};

// The shell's start-up log ("desktop-launcher.log").
class StartupDiagnostics {
 public:
  virtual ~StartupDiagnostics() = default;
  // Marks the start-up failed, records the stage, prints the user message
  // on standard error and returns it.
  virtual std::string failure(std::string_view stage, std::string_view reason) = 0;
  [[nodiscard]] virtual bool installed() const = 0;
  [[nodiscard]] virtual Status write_with_exit(std::string_view stage, std::string_view status,
                                               std::string_view reason_code,
                                               std::optional<int> exit_code) = 0;
};

// Start-up diagnostics that are not installed: no log record, the failure
// line on standard error only.
[[nodiscard]] std::shared_ptr<StartupDiagnostics> uninstalled_startup_diagnostics();

}  // namespace kelto::launch
