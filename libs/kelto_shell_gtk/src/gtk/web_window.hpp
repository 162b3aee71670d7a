#pragma once

// One window of the GTK shell and its web view: the toolkit window with its
// menu bar, the web view with the page runtime and the document-start
// scripts chosen for each navigation, the navigation rule on every
// navigation decision, file drops, and the platform calls (changes, flags,
// frame) that the shell core's window serves the port's window calls from.
// Everything that touches a widget runs on the main thread; the port's
// methods hop there.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gtk/main_thread.hpp"
#include "kelto_platform/shell_core.hpp"

namespace kelto::shell::gtk {

class GtkShell;
class WebWindow;

// A monitor as the port describes it: its work area in physical pixels.
[[nodiscard]] Monitor monitor_from(GdkMonitor* monitor, int index);
// The same for a monitor of `display` known only by its object.
[[nodiscard]] Monitor monitor_of(GdkDisplay* display, GdkMonitor* monitor);

// The web view of one window. Its page is the document currently loaded;
// listeners and channels belong to that document and end with it.
class PageView final : public Webview, public std::enable_shared_from_this<PageView> {
 public:
  PageView(GtkShell& shell, std::shared_ptr<MainThread> main, std::string label)
      : shell_(shell), main_(std::move(main)), label_(std::move(label)) {}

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
  GtkShell& shell_;  // used on the main thread while the view exists
  std::shared_ptr<MainThread> main_;
  std::string label_;
  WebKitWebView* view_ = nullptr;  // main thread only
  mutable std::mutex mutex_;
  std::weak_ptr<WebWindow> window_;
  std::string url_;
  std::uint64_t document_ = 0;
  std::map<std::uint64_t, std::string> listeners_;
};

// One top-level window holding a menu bar and its web view.
class WebWindow final : public WindowCore, public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(GtkShell& shell, std::shared_ptr<MainThread> main, std::string label);
  ~WebWindow() override;

  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const override;
  [[nodiscard]] std::optional<NativeWindowHandle> native_handle() const override;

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
  void forget_widgets();

 private:
  Status change(const WindowChange& change) override;
  [[nodiscard]] Result<bool> flag(WindowFlag flag) const override;
  [[nodiscard]] Result<WindowFrame> frame() const override;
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

  GtkShell& shell_;  // used on the main thread while the widgets exist
  std::shared_ptr<MainThread> main_;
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
};

}  // namespace kelto::shell::gtk
