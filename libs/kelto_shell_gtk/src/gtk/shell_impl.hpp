#pragma once

// The GTK shell's own types. Everything that touches a GTK or WebKit object
// does so on the main thread; the port's methods that other threads call
// hop there through MainThread.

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
#include "kelto_platform/single_instance.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"
#include "module_api.hpp"

namespace kelto::shell::gtk {

class GtkShell;
class WebWindow;

// The web view of one window. Its page is the document currently loaded;
// listeners and channels belong to that document and end with it.
class PageView final : public Webview, public std::enable_shared_from_this<PageView> {
 public:
  PageView(GtkShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}

  [[nodiscard]] const std::string& label() const override { return label_; }
  [[nodiscard]] std::shared_ptr<Window> window() const override;
  [[nodiscard]] std::string url() const override;
  [[nodiscard]] std::shared_ptr<EventChannel> channel(std::uint32_t id) override;

  // Any thread: hands a script to the page's top frame (dropped when the
  // document it was meant for is gone).
  void deliver(std::string script, std::uint64_t document);
  [[nodiscard]] std::uint64_t document() const;
  [[nodiscard]] bool listens_to(std::string_view event) const;
  std::uint64_t add_listener(std::string event);
  void remove_listener(std::uint64_t id);

  // Main thread.
  void attach(std::shared_ptr<WebWindow> window, WebKitWebView* view);
  void detach();
  void page_started(std::string url);
  void set_url(std::string url);
  [[nodiscard]] WebKitWebView* view() const { return view_; }

 private:
  GtkShell& shell_;
  std::string label_;
  WebKitWebView* view_ = nullptr;  // main thread only
  mutable std::mutex mutex_;
  std::weak_ptr<WebWindow> window_;
  std::string url_;
  std::uint64_t document_ = 0;
  std::map<std::uint64_t, std::string> listeners_;
};

// One top-level window holding a menu bar and its web view.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkShell& shell, std::string label) : shell_(shell), label_(std::move(label)) {}
  ~WebWindow() override;

  [[nodiscard]] const std::string& label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status unminimize() override;
  Status set_focus() override;
  Status minimize() override;
  Status maximize() override;
  [[nodiscard]] Result<bool> is_minimized() const override;
  [[nodiscard]] Result<bool> is_maximized() const override;
  [[nodiscard]] Result<bool> is_fullscreen() const override;
  [[nodiscard]] Result<bool> is_visible() const override;
  [[nodiscard]] Result<double> scale_factor() const override;
  [[nodiscard]] Result<PhysicalSize> inner_size() const override;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const override;
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const override;
  Status set_min_inner_size(LogicalSize size) override;
  Status set_inner_size(LogicalSize size) override;
  Status set_outer_position(LogicalPosition position) override;
  [[nodiscard]] std::optional<NativeWindowHandle> native_handle() const override;
  void on_destroyed(std::function<void()> listener) override;

  // Main thread.
  void build(const WindowConfig& config, WebKitWebContext* context, const WindowIcon& icon);
  void load(const std::string& url);
  void install_menu(const MenuBar& menu);
  void toggle_maximize();
  void toggle_fullscreen();
  void set_title(const std::string& title);
  [[nodiscard]] std::string title() const;
  void start_dragging();
  void close();    // as the user's close button
  void destroy();  // at once, without asking
  [[nodiscard]] GtkWindow* gtk_window() const { return window_; }
  [[nodiscard]] const std::shared_ptr<PageView>& page() const { return page_; }
  std::vector<std::function<void()>> take_destroy_listeners();
  void forget_widgets();

 private:
  template <class T>
  Result<T> query(std::function<Result<T>(GtkWindow*)> fn) const;
  Status command(std::function<void(GtkWindow*)> fn);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEventFocus*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                             gpointer self);
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer self);
  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer self);
  static void on_drag_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint,
                           gpointer self);

  void apply_scripts(std::string_view url);

  GtkShell& shell_;
  std::string label_;
  std::shared_ptr<PageView> page_;
  // Main thread only.
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::optional<GdkRectangle> last_frame_;
  bool dragging_ = false;
  bool dropping_ = false;
  // Any thread.
  mutable std::mutex mutex_;
  bool gone_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  std::vector<std::function<void()>> destroy_listeners_;
};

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
  [[nodiscard]] MainThread& main() { return main_; }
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
  void serve_scheme(WebKitURISchemeRequest* request);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

  std::shared_ptr<const AppContext> context_;
  ShellConfig config_;
  Options options_;
  detail::HostServices host_;
  MainThread main_;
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
