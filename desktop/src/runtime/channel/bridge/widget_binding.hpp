#pragma once

// Which process may carry the connector-widget endpoint and token: the
// runtime's backend service, a Python web application, started by the
// desktop with exactly the interpreter, module directory, session, port and
// loader variables recorded at launch, from the same interpreter and module
// files. The binding is recorded at launch; every backend start that hands
// the widget secrets to its service is validated against it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/sync.hpp"
#include "runtime/controller/runtime_launch.hpp"

namespace kelto::runtime_control {

inline constexpr std::string_view kWidgetBackendUnavailable = "connector_widget_backend_unavailable";

// The native connector-widget listener's endpoint and token, installed for
// one session.
struct ConnectorWidgetHandoff {
  std::string endpoint;
  SecretString token;
  std::string session_id;
};

// The identity of the interpreter and the application module files.
struct RecipientFiles {
  std::filesystem::path interpreter;
  std::string interpreter_sha256;
  std::string module_binding_digest;
  friend bool operator==(const RecipientFiles&, const RecipientFiles&) = default;
};

class WidgetBackendBinding {
 public:
  // The dynamic-loader variables looked up at launch, in this order.
  static constexpr std::string_view kLoaderVariables[] = {
      "LD_LIBRARY_PATH",   "LD_PRELOAD",          "LD_AUDIT",      "DYLD_LIBRARY_PATH",
      "DYLD_INSERT_LIBRARIES", "DYLD_FRAMEWORK_PATH", "DYLD_ROOT_PATH"};

  // The binding a launch expects of its backend; settings are read from the
  // launch environment, then the desktop's (`desktop_env`).
  [[nodiscard]] static Result<std::shared_ptr<WidgetBackendBinding>> for_launch(
      const runtime::controller::RuntimeLaunchSpec& spec, const Environment& desktop_env);

  [[nodiscard]] Result<RecipientFiles> capture_files() const;

  // Admits a backend service start (executable, arguments without the
  // program, environment by name, backend URL) and gives the module
  // directory. A packaged binding pins the files at its first admitted start.
  [[nodiscard]] Result<std::filesystem::path> validate_recipient(
      const std::filesystem::path& executable, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& env, std::string_view backend_url) const;

  [[nodiscard]] const std::filesystem::path& interpreter() const noexcept { return interpreter_; }
  [[nodiscard]] const std::filesystem::path& module_directory() const noexcept {
    return module_directory_;
  }
  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] const std::optional<std::filesystem::path>& root() const noexcept { return root_; }
  // The port of 127.0.0.1 the backend serves, when the launch named one.
  [[nodiscard]] std::optional<std::uint16_t> backend_port() const noexcept { return backend_port_; }
  [[nodiscard]] const std::map<std::string, std::string>& loader_variables() const noexcept {
    return loader_variables_;
  }
  [[nodiscard]] bool packaged() const noexcept { return packaged_; }
  // The files captured so far (at launch for a development runtime).
  [[nodiscard]] std::optional<RecipientFiles> recipient_files() const;

 private:
  WidgetBackendBinding() = default;
  std::filesystem::path interpreter_;
  std::filesystem::path module_directory_;
  std::string session_id_;
  std::optional<std::filesystem::path> root_;
  std::optional<std::uint16_t> backend_port_;
  std::map<std::string, std::string> loader_variables_;
  mutable Guarded<std::optional<RecipientFiles>> recipient_files_;
  bool packaged_ = false;
};

namespace widget_binding {

// A launch setting: the last pair of that name in the launch environment,
// else the desktop's variable; an empty value, or one that is not valid
// text, is absent (a launch pair with an empty value hides the desktop's).
[[nodiscard]] std::optional<std::string> native_setting(
    const runtime::controller::RuntimeLaunchSpec& spec, const Environment& desktop_env,
    std::string_view name);

// Endpoint "a.b.c.d:port" or "[::1]:port" on loopback with a port other than
// 0, and a token of 32 to 256 characters of A-Z a-z 0-9 _ -.
[[nodiscard]] Status validate_handoff(std::string_view endpoint, std::string_view token);

}  // namespace widget_binding
}  // namespace kelto::runtime_control
