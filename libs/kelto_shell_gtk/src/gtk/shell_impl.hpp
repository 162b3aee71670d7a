#pragma once

// The shell port on GTK: the main loop and its run events, the windows it
// creates from the context, calls from pages through the permission table
// to the application, the asset and application schemes, events to pages,
// the menu, dialogs, single instance and the termination question (closing
// the main window). Everything that touches a GTK or WebKit object does so
// on the main thread; the port's methods that other threads call hop there
// through MainThread.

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
#include "kelto_platform/single_instance.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "module_api.hpp"

namespace kelto::shell::gtk {

class GtkShell final : public Shell {
 public:
  GtkShell(std::shared_ptr<const AppContext> context, ShellConfig config, Options options,
           detail::HostServices host);
  ~GtkShell() override;

  [[nodiscard]] static Status open_display();
  [[nodiscard]] static Result<Built> build(std::shared_ptr<const AppContext> context,
                                           ShellConfig config, Options options, detail::HostServices host);
  int run(RunEventHandler handler);
  [[nodiscard]] bool restart_requested() const;

  // ------------------------------------------------------------ the port
  [[nodiscard]] const AppContext& context() const override { return *context_; }
  [[nodiscard]] ManagedStates& states() override { return states_; }
  [[nodiscard]] tasks::TaskRuntime& tasks() override { return *tasks_; }
  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) override;
  [[nodiscard]] std::vector<std::shared_ptr<Webview>> webviews() override;
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors() override;
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() override;
  Status emit_to(std::string_view label, std::string_view event, const json::Value& payload) override;
  Status emit_all(std::string_view event, const json::Value& payload) override;
  void exit(int code) override;
  void restart() override;
  Status run_on_main_thread(std::function<void()> task) override;
  [[nodiscard]] bool on_main_thread() const override;
  Status set_menu(const MenuBar& menu) override;
  [[nodiscard]] Result<std::optional<std::vector<std::filesystem::path>>> pick_files(
      const FileDialog& dialog) override;
  [[nodiscard]] Result<std::optional<std::filesystem::path>> save_file(
      const FileDialog& dialog) override;
  Status attach_termination_hook(std::function<TerminationReply()> hook) override;
  void reply_to_termination(bool terminate) override;
  [[nodiscard]] Result<std::filesystem::path> resource_dir() override;
  Status add_updater(std::string_view public_key, std::optional<std::string_view> target) override;

  // ------------------------------------------------------------ for windows (main thread)
  [[nodiscard]] const std::shared_ptr<MainThread>& main() const { return main_; }
  [[nodiscard]] const ShellConfig& config() const { return config_; }
  [[nodiscard]] Dialogs& dialogs() { return dialogs_; }
  [[nodiscard]] bool shutting_down() const { return shutting_down_; }
  bool close_requested(WebWindow& window);
  void window_destroyed(WebWindow& window);
  void deliver_window_event(WebWindow& window, const WindowEvent& event);
  void page_load(PageView& page, PageLoad load);
  bool navigation_allowed(PageView& page, std::string_view url);
  void invoke_from_page(PageView& page, std::string message_json, WebKitScriptMessageReply* reply,
                        JSCContext* js);
  void menu_activated(WebWindow& window, const MenuItem& item);
  [[nodiscard]] const std::optional<MenuBar>& menu_bar() const { return menu_; }
  std::uint64_t next_listener_id() { return ++last_listener_; }
  std::shared_ptr<WebWindow> find_window(std::string_view label) const;

 private:
  friend class PluginCommands;
  Result<std::shared_ptr<WebWindow>> create_window(const WindowConfig& config);
  void request_exit(std::optional<int> code, bool restart);
  void deliver_run_event(RunEvent& event);
  void terminate_now();
  std::shared_ptr<PageView> find_page(WebKitWebView* view) const;
  // A copy, so that windows can be worked on without holding the lock.
  std::vector<std::shared_ptr<WebWindow>> open_windows() const;
  void serve_scheme(WebKitURISchemeRequest* request);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  std::shared_ptr<const AppContext> context_;
  ShellConfig config_;
  Options options_;
  detail::HostServices host_;
  // Shared with the windows and pages, which callers may hold past the
  // shell's end: posting then simply fails.
  std::shared_ptr<MainThread> main_;
  ManagedStates states_;
  Dialogs dialogs_;
  std::unique_ptr<tasks::TaskRuntime> tasks_;
  std::unique_ptr<single_instance::Primary> instance_;
  WebKitWebContext* web_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::optional<MenuBar> menu_;  // main thread
  bool shutting_down_ = false;   // main thread
  std::atomic<std::uint64_t> last_listener_{0};

  mutable std::mutex mutex_;
  RunEventHandler run_handler_;
  bool running_ = false;
  bool exited_ = false;
  bool restart_ = false;
  std::optional<int> exit_code_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::function<TerminationReply()> termination_hook_;
  std::vector<std::pair<std::string, std::optional<std::string>>> updaters_;
};

}  // namespace kelto::shell::gtk
