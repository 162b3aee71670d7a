#pragma once

// The private worker modes of kelto-desktop, offered the command line before
// anything of the desktop exists. Each belongs to another subsystem; the
// shell only asks, in order, whether one claims the process. Each is offered
// the arguments after the program path.

#include <optional>
#include <span>
#include <string>

#include "kelto_core/required.hpp"

namespace kelto {

// A claim answers the exit status the process ends with; nothing means not
// claimed.
class ManagedLifetimeWorker {
 public:
  virtual ~ManagedLifetimeWorker() = default;
  [[nodiscard]] virtual std::optional<int> run_if_requested(std::span<const std::string> args) = 0;
};

class SystemProxyWorker {
 public:
  virtual ~SystemProxyWorker() = default;
  [[nodiscard]] virtual std::optional<int> run_if_requested(std::span<const std::string> args) = 0;
};

class CommandNetworkDnsWorker {
 public:
  virtual ~CommandNetworkDnsWorker() = default;
  [[nodiscard]] virtual std::optional<int> run_if_requested(std::span<const std::string> args) = 0;
};

class NativeCommandLine {
 public:
  virtual ~NativeCommandLine() = default;
  [[nodiscard]] virtual std::optional<int> run_if_requested(std::span<const std::string> args) = 0;
};

// The native-messaging hosts: whether they claimed (and served) the process.
class ImportHelperHost {
 public:
  virtual ~ImportHelperHost() = default;
  [[nodiscard]] virtual bool serve_if_requested(std::span<const std::string> args) = 0;
};

class ChromeNativeHost {
 public:
  virtual ~ChromeNativeHost() = default;
  [[nodiscard]] virtual bool serve_if_requested(std::span<const std::string> args) = 0;
};

// Every mode, in the order entry asks them.
struct WorkerModes {
  Required<ManagedLifetimeWorker> managed_lifetime;
  Required<SystemProxyWorker> system_proxy;
  Required<CommandNetworkDnsWorker> command_network_dns;
  Required<NativeCommandLine> native_cli;
  Required<ImportHelperHost> import_helper_host;
  Required<ChromeNativeHost> chrome_native_host;
};

}  // namespace kelto
