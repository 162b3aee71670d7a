#pragma once

// The shell port on GTK: the platform side under the shell core, which owns
// the run events, the exit and termination flow, the window registry and
// calls through the permission table. Here: the GLib main loop, toplevel
// windows with their web views, the asset and application schemes on
// WebKit, events delivered into pages, the menu bar, dialogs, and the
// termination question asked when the main window closes. Everything that
// touches a GTK or WebKit object does so on the main thread; the port's
// methods that other threads call hop there through MainThread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtk/dialogs.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/web_window.hpp"
#include "kelto_platform/shell_core.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "module_api.hpp"

namespace kelto::shell::gtk {

class GtkShell final : public ShellCore {
 public:
  GtkShell(std::shared_ptr<const AppContext> context, ShellConfig config, Options options,
           detail::HostServices host);
  ~GtkShell() override;

  [[nodiscard]] static Status open_display();
  [[nodiscard]] static Result<Built> build(std::shared_ptr<const AppContext> context,
                                           ShellConfig config, Options options, detail::HostServices host);
  int run(RunEventHandler handler);

  // ------------------------------------------------------------ the port's platform side
  // Blocking: the answer needs the main loop, so they fail on the main
  // thread.
  [[nodiscard]] Result<ChosenFiles> pick_files(const FileDialog& dialog) override;
  [[nodiscard]] Result<ChosenFile> save_file(const FileDialog& dialog) override;
  [[nodiscard]] Result<bool> confirm(const ConfirmDialog& dialog) override;
  // Modal in a nested loop on the main thread, over the main window.
  [[nodiscard]] Result<std::optional<TypedDetails>> credential_entry(const CredentialEntry& entry,
                                                                     const EntryCheck& check,
                                                                     const CredentialCancel& cancelled) override;
  [[nodiscard]] Result<bool> credential_confirm(const CredentialConfirmation& confirmation,
                                                const CredentialCancel& cancelled) override;
  // The picker's panel form: no browser surface hosts it yet.
  [[nodiscard]] Result<std::optional<ChosenAccount>> credential_account_choice(
      const AccountChoice& choice, const CredentialCancel& cancelled) override;
  [[nodiscard]] Status credential_reveal(const CredentialReveal& reveal, const CredentialCancel& cancelled) override;
  // Asked of the display on the main thread.
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors() override;
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() override;

  // ------------------------------------------------------------ for windows (main thread)
  [[nodiscard]] const std::shared_ptr<MainThread>& main() const { return main_; }
  [[nodiscard]] Dialogs& dialogs() { return dialogs_; }
  [[nodiscard]] bool shutting_down() const { return shutting_down_; }
  // Closing the main window is the user's request to quit: the termination
  // question decides whether it closes.
  bool close_requested(WebWindow& window);
  void window_destroyed(WebWindow& window);
  void menu_activated(WebWindow& window, const MenuItem& item);
  void invoke_from_page(PageView& page, std::string message_json, WebKitScriptMessageReply* reply,
                        JSCContext* js);
  std::uint64_t next_listener_id() { return ++last_listener_; }
  std::shared_ptr<WebWindow> find_window(std::string_view label) const;
  // The native window of the labelled one, to parent a dialog; none when
  // there is no such window.
  [[nodiscard]] GtkWindow* dialog_parent(std::string_view label) const;
  using ShellCore::init_scripts_for;
  using ShellCore::navigation_allowed;
  using ShellCore::page_load;
  using ShellCore::window_event;

 private:
  // The main loop is GLib's; other threads reach it through MainThread.
  [[nodiscard]] bool is_main_thread() const override { return main_->is_current(); }
  bool post_to_main(std::function<void()> task) override { return main_->post(std::move(task)); }
  void end_loop() override;

  // Windows are toplevels with a web view, built on the main thread.
  Result<WindowSlot> make_window(const WindowConfig& config) override;
  void load_page(const WindowSlot& slot, const std::string& url) override;
  void window_gone(const WindowSlot& slot) override;
  std::shared_ptr<PageView> find_page(WebKitWebView* view) const;
  // A copy, so that windows can be worked on without holding the lock.
  std::vector<std::shared_ptr<WebWindow>> open_windows() const;

  // Pages hear only the events they listen to; every window shows the menu.
  void deliver_event(const Webviews& targets, std::string_view event, const json::Value& payload) override;
  Status show_menu(const MenuBar& menu) override;
  bool serve_platform_command(const ShellCommand& command) override;
  void serve_scheme(WebKitURISchemeRequest* request);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  Options options_;
  detail::HostServices host_;
  // Shared with the windows and pages, which callers may hold past the
  // shell's end: posting then simply fails.
  std::shared_ptr<MainThread> main_;
  Dialogs dialogs_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;   // main thread
  bool shutting_down_ = false;  // main thread
  std::atomic<std::uint64_t> last_listener_{0};
};

}  // namespace kelto::shell::gtk
