#pragma once

// The private worker modes of kelto-desktop, offered the command line before
// anything of the desktop exists. Each belongs to another subsystem; the
// shell only asks, in order, whether one claims the process.

#include <optional>
#include <span>
#include <string>

namespace kelto {

class WorkerModes {
 public:
  virtual ~WorkerModes() = default;
  // Each looks at the arguments after the program path. A claim answers the
  // exit status the process ends with; nothing means not claimed.
  [[nodiscard]] virtual std::optional<int> managed_lifetime(std::span<const std::string> args) = 0;
  [[nodiscard]] virtual std::optional<int> system_proxy(std::span<const std::string> args) = 0;
  [[nodiscard]] virtual std::optional<int> command_network_dns(std::span<const std::string> args) = 0;
  [[nodiscard]] virtual std::optional<int> native_cli(std::span<const std::string> args) = 0;
  // The native-messaging hosts: whether they claimed (and served) the process.
  [[nodiscard]] virtual bool import_helper_host(std::span<const std::string> args) = 0;
  [[nodiscard]] virtual bool chrome_native_host(std::span<const std::string> args) = 0;
};

}  // namespace kelto
