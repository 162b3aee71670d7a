#pragma once

// What the shell needs of the feature subsystems that are built elsewhere:
// viewer files, notifications, the native browser surface and local
// streams, connector widgets, private-inference sharing and the port plan.
// Each is a seam; unavailable_subsystems.hpp stands in until the subsystem
// is wired.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/shared_environment.hpp"
#include "kelto_platform/shell.hpp"
#include "main/integration/runtime.hpp"

namespace kelto {

// ------------------------------------------------------------------ viewer files

class ViewerFileSessionStore {
 public:
  virtual ~ViewerFileSessionStore() = default;
  // Revokes every viewer session, ticket and transfer.
  virtual Status revoke_all() = 0;
};

struct ViewerFileSessionState {
  std::shared_ptr<ViewerFileSessionStore> store;
};

// ------------------------------------------------------------------ notifications

class NativeNotificationState {
 public:
  virtual ~NativeNotificationState() = default;
};

class NotificationSubsystem {
 public:
  virtual ~NotificationSubsystem() = default;
  [[nodiscard]] virtual std::shared_ptr<NativeNotificationState> from_app_state_root(
      const std::optional<std::filesystem::path>& root) = 0;
  virtual void setup(shell::Shell& app, NativeNotificationState& state) = 0;
  // Safe to call more than once.
  virtual void prepare_for_exit(shell::Shell& app) = 0;
  virtual void handle_activation_args(shell::Shell& app, NativeNotificationState& state,
                                      const std::vector<std::string>& args) = 0;
};

// ------------------------------------------------------------------ browser surface and streams

class BrowserSurfaceState {
 public:
  virtual ~BrowserSurfaceState() = default;
  // Hides the surfaces shown over the main page (main thread).
  virtual Status hide_for_renderer_reload() = 0;
  virtual Status revoke_for_renderer_reload(RuntimeController& controller) = 0;
  virtual Status retry_pending_cleanup(RuntimeController& controller) = 0;
  virtual void refresh_display_cadence_for_window_event(shell::Window& window,
                                                        const shell::WindowEvent& event) = 0;
};

class LocalStreamCarrierState {
 public:
  virtual ~LocalStreamCarrierState() = default;
  [[nodiscard]] virtual const std::string& backend_url() const = 0;
  // Cancels and drops every local stream of the window.
  virtual void close_window(std::string_view label) = 0;
};

// ------------------------------------------------------------------ connector widgets

class NativeConnectorWidgets {
 public:
  virtual ~NativeConnectorWidgets() = default;
};

class ConnectorWidgetLifecycle {
 public:
  virtual ~ConnectorWidgetLifecycle() = default;
  // Installs the lifecycle into the controller and registers
  // NativeConnectorWidgets with the shell.
  virtual Status install(shell::Shell& app, RuntimeController& controller) = 0;
  // A main or chat window that became ready, with its native window.
  virtual void register_window(shell::Shell& app, std::string_view label,
                               const shell::NativeWindowHandle& native) = 0;
  // Retires the widget windows the window owns; failures are reported with
  // "connector_widget_cleanup_unconfirmed".
  virtual void retire_window(shell::Shell& app, std::string_view label) = 0;
  // The listener attached to a main or chat window when it is ready.
  virtual void retire_owned_window(shell::Shell& app, std::string_view label,
                                   const shell::NativeWindowHandle& native) = 0;
};

// ------------------------------------------------------------------ the rest

struct ConversationExportSessionState {
  virtual ~ConversationExportSessionState() = default;
};

struct IosRelayPublicationState {
  virtual ~IosRelayPublicationState() = default;
};

// The private-inference sharing tray's state: its exit flag is set (release
// ordering) when the application exits.
struct SharingTray {
  std::atomic<bool> exiting{false};
};

class PrivateInferenceSubsystem {
 public:
  virtual ~PrivateInferenceSubsystem() = default;
  // Installs the sharing tray on a thread of its own.
  virtual void install_tray(shell::Shell& app, std::shared_ptr<RuntimeController> controller) = 0;
};

class ViewerSubsystem {
 public:
  virtual ~ViewerSubsystem() = default;
  [[nodiscard]] virtual std::shared_ptr<ViewerFileSessionStore> create_store() = 0;
  // The answer of the "viewer-file" URL scheme.
  [[nodiscard]] virtual shell::AssetResponse protocol_response(shell::Shell& app,
                                                               const shell::SchemeRequest& request) = 0;
};

class BrowserSurfaceSubsystem {
 public:
  virtual ~BrowserSurfaceSubsystem() = default;
  [[nodiscard]] virtual std::shared_ptr<BrowserSurfaceState> create_state() = 0;
  [[nodiscard]] virtual std::shared_ptr<LocalStreamCarrierState> create_stream_carrier(
      std::string backend_url) = 0;
};

// The loopback port plan of the session.
class SessionPorts {
 public:
  virtual ~SessionPorts() = default;
  // Prepares the plan once (later calls keep it) and publishes its choices
  // into the desktop's environment value.
  virtual void prepare(bool development, SharedEnvironment& env) = 0;
};

}  // namespace kelto
