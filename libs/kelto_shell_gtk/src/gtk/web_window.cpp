#include "gtk/web_window.hpp"

#include <cmath>
#include <utility>

#include "gtk/bridge.hpp"
#include "gtk/menu_bar.hpp"
#include "gtk/shell_impl.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::shell::gtk {

namespace {

std::string current_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr ? std::string(uri) : std::string();
}

// The application's pages are served under the custom scheme; the alias
// host of the http form would otherwise reach whatever listens on the
// loopback port 80, so it is mapped onto the scheme.
std::optional<std::string> scheme_form_of_alias(std::string_view target) {
  auto parsed = url::parse(target);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") ||
      parsed->host != kAssetAliasHost || parsed->port) {
    return std::nullopt;
  }
  std::string out = std::string(kAssetScheme) + "://" + std::string(kAssetHost) + parsed->path;
  if (parsed->query) out += "?" + *parsed->query;
  if (parsed->fragment) out += "#" + *parsed->fragment;
  return out;
}

class PageChannel final : public EventChannel {
 public:
  PageChannel(std::weak_ptr<PageView> page, std::uint32_t id, std::uint64_t document)
      : page_(std::move(page)), id_(id), document_(document) {}
  Status send(const json::Value& message) override {
    auto page = page_.lock();
    if (!page || page->document() != document_) return fail("shell_webview_gone");
    page->deliver(bridge::channel_delivery(id_, message), document_);
    return ok();
  }

 private:
  std::weak_ptr<PageView> page_;
  std::uint32_t id_;
  std::uint64_t document_;
};

}  // namespace

// ------------------------------------------------------------------ page view

std::shared_ptr<Window> PageView::window() const {
  std::lock_guard lock(mutex_);
  return window_.lock();
}

std::string PageView::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}

std::shared_ptr<EventChannel> PageView::channel(std::uint32_t id) {
  // A channel must not keep a closed web view alive.
  return std::make_shared<PageChannel>(weak_from_this(), id, document());
}

std::uint64_t PageView::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

bool PageView::listens_to(std::string_view event) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, name] : listeners_) {
    if (name == event) return true;
  }
  return false;
}

std::uint64_t PageView::add_listener(std::string event) {
  auto id = shell_.next_listener_id();
  std::lock_guard lock(mutex_);
  listeners_.emplace(id, std::move(event));
  return id;
}

void PageView::remove_listener(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void PageView::deliver(std::string script, std::uint64_t document) {
  (void)main_->post([self = shared_from_this(), script = std::move(script), document] {
    if (self->view_ == nullptr || self->document() != document) return;
    webkit_web_view_evaluate_javascript(self->view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

void PageView::attach(std::shared_ptr<WebWindow> window, WebKitWebView* view) {
  view_ = view;
  std::lock_guard lock(mutex_);
  window_ = std::move(window);
}

void PageView::detach() {
  view_ = nullptr;
  std::lock_guard lock(mutex_);
  window_.reset();
  listeners_.clear();
  ++document_;
}

void PageView::page_started(std::string url) {
  std::lock_guard lock(mutex_);
  ++document_;
  listeners_.clear();
  url_ = std::move(url);
}

void PageView::set_url(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

// ------------------------------------------------------------------ window

WebWindow::WebWindow(GtkShell& shell, std::shared_ptr<MainThread> main, std::string label)
    : WindowCore(label),
      shell_(shell),
      main_(std::move(main)),
      page_(std::make_shared<PageView>(shell, main_, std::move(label))) {}

WebWindow::~WebWindow() = default;

void WebWindow::build(const WindowConfig& config, WebKitWebContext* context, const WindowIcon& icon) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(config.width), static_cast<int>(config.height));
  if (config.x && config.y) {
    gtk_window_move(window_, static_cast<int>(*config.x), static_cast<int>(*config.y));
  } else if (config.center) {
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  }
  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXSHORT));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXSHORT));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window_, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_deletable(window_, config.closable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_skip_taskbar_hint(window_, config.skip_taskbar);
  gtk_window_set_keep_above(window_, config.always_on_top);
  gtk_window_set_keep_below(window_, config.always_on_bottom);
  if (config.visible_on_all_workspaces) gtk_window_stick(window_);
  gtk_window_set_focus_on_map(window_, config.focus);
  gtk_window_set_accept_focus(window_, config.focusable);
  if (!icon.rgba.empty() && icon.width > 0 && icon.height > 0 &&
      icon.rgba.size() >= static_cast<std::size_t>(icon.width) * icon.height * 4) {
    // The pixels stay in the executable's read-only data; nothing is copied.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon.width), static_cast<int>(icon.height),
                                                 static_cast<int>(icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(window_, pixbuf);
    g_object_unref(pixbuf);
  }

  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);

  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, "script-message-with-reply-received::kelto_ipc", G_CALLBACK(&WebWindow::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_, std::string(bridge::kHandlerName).c_str(), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_, "settings", settings, "is-ephemeral",
                                       static_cast<gboolean>(config.incognito), nullptr));
  g_object_unref(settings);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  if (auto menu = shell_.menu()) install_menu(*menu);

  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WebWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_state), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WebWindow::on_focus_in), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  if (config.drag_drop_enabled) {
    // The shell takes file drops itself and reports them as window events;
    // the page never receives the dropped files' addresses.
    g_signal_connect(view_, "drag-motion", G_CALLBACK(&WebWindow::on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(&WebWindow::on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(&WebWindow::on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(&WebWindow::on_drag_data), this);
  }
  page_->attach(shared_from_this(), view_);

  gtk_widget_show_all(box_);
  if (config.maximized) gtk_window_maximize(window_);
  if (config.fullscreen) gtk_window_fullscreen(window_);
  {
    std::lock_guard lock(mutex_);
    maximized_ = config.maximized;
    fullscreen_ = config.fullscreen;
  }
  if (config.visible) gtk_widget_show(GTK_WIDGET(window_));
}

void WebWindow::load(const std::string& url) {
  if (view_ != nullptr) webkit_web_view_load_uri(view_, url.c_str());
}

void WebWindow::install_menu(const MenuBar& menu) {
  if (box_ == nullptr) return;
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  std::weak_ptr<WebWindow> weak = weak_from_this();
  menu_bar_ = build_menu_bar(menu, shell_.context().package.name, accel_, [weak](const MenuItem& item) {
    if (auto self = weak.lock()) self->shell_.menu_activated(*self, item);
  });
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
}

void WebWindow::apply_scripts(std::string_view url) {
  if (content_ == nullptr) return;
  webkit_user_content_manager_remove_all_scripts(content_);
  auto add = [&](std::string_view source) {
    std::string text(source);
    WebKitUserScript* script =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add(bridge::page_runtime());
  for (const auto& script : shell_.init_scripts_for(label(), url)) add(script);
}

void WebWindow::toggle_maximize() {
  if (window_ == nullptr) return;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

void WebWindow::toggle_fullscreen() {
  if (window_ == nullptr) return;
  bool full = false;
  {
    std::lock_guard lock(mutex_);
    full = fullscreen_;
  }
  if (full) {
    gtk_window_unfullscreen(window_);
  } else {
    gtk_window_fullscreen(window_);
  }
}

void WebWindow::set_title(const std::string& title) {
  if (window_ != nullptr) gtk_window_set_title(window_, title.c_str());
}

std::string WebWindow::title() const {
  if (window_ == nullptr) return {};
  const char* title = gtk_window_get_title(window_);
  return title != nullptr ? title : "";
}

void WebWindow::start_dragging() {
  if (window_ == nullptr) return;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void WebWindow::close() {
  if (window_ != nullptr) gtk_window_close(window_);
}

void WebWindow::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::forget_widgets() {
  {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_,
                                                                  std::string(bridge::kHandlerName).c_str());
    g_object_unref(content_);
    content_ = nullptr;
  }
  if (accel_ != nullptr) {
    g_object_unref(accel_);
    accel_ = nullptr;
  }
  if (page_) page_->detach();
  window_ = nullptr;
  box_ = nullptr;
  menu_bar_ = nullptr;
  view_ = nullptr;
}

// ------------------------------------------------------------------ port side

template <class T>
Result<T> WebWindow::query(std::function<Result<T>(GtkWindow*)> fn) const {
  std::weak_ptr<const WebWindow> weak = weak_from_this();
  return main_->call<T>([weak, fn = std::move(fn)]() -> Result<T> {
    auto self = weak.lock();
    if (!self || self->window_ == nullptr) return fail("shell_window_unavailable");
    return fn(self->window_);
  });
}

Status WebWindow::command(std::function<void(GtkWindow*)> fn) {
  return query<void>([fn = std::move(fn)](GtkWindow* window) -> Status {
    fn(window);
    return ok();
  });
}

Status WebWindow::change(const WindowChange& c) {
  using Kind = WindowChange::Kind;
  switch (c.kind) {
    case Kind::show:
      return command([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    case Kind::hide:
      return command([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
    case Kind::unminimize:
      return command(&gtk_window_deiconify);
    case Kind::focus:
      return command(&gtk_window_present);
    case Kind::minimize:
      return command(&gtk_window_iconify);
    case Kind::maximize:
      return command(&gtk_window_maximize);
    case Kind::min_inner_size:
      return command([c](GtkWindow* w) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(std::ceil(std::max(0.0, c.x)));
        hints.min_height = static_cast<int>(std::ceil(std::max(0.0, c.y)));
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
      });
    case Kind::inner_size:
      return command([c](GtkWindow* w) {
        gtk_window_resize(w, std::max(1, static_cast<int>(std::lround(c.x))),
                          std::max(1, static_cast<int>(std::lround(c.y))));
      });
    case Kind::outer_position:
      return command([c](GtkWindow* w) {
        gtk_window_move(w, static_cast<int>(std::lround(c.x)), static_cast<int>(std::lround(c.y)));
      });
  }
  return fail("shell_window_unavailable");
}

Result<bool> WebWindow::flag(WindowFlag which) const {
  // The window-state signal keeps these three; visibility is asked of the
  // widget.
  if (which == WindowFlag::visible) {
    return query<bool>([](GtkWindow* w) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w)) != 0; });
  }
  std::lock_guard lock(mutex_);
  if (gone_) return fail("shell_window_unavailable");
  if (which == WindowFlag::minimized) return minimized_;
  if (which == WindowFlag::maximized) return maximized_;
  return fullscreen_;
}

Result<WindowFrame> WebWindow::frame() const {
  return query<WindowFrame>([](GtkWindow* w) -> Result<WindowFrame> {
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    int width = 0;
    int height = 0;
    gtk_window_get_size(w, &width, &height);
    int x = 0;
    int y = 0;
    gtk_window_get_position(w, &x, &y);
    return WindowFrame{static_cast<double>(scale),
                       PhysicalSize{static_cast<std::uint32_t>(std::max(0, width * scale)),
                                    static_cast<std::uint32_t>(std::max(0, height * scale))},
                       PhysicalPosition{x * scale, y * scale}};
  });
}

Result<std::optional<Monitor>> WebWindow::current_monitor() const {
  return query<std::optional<Monitor>>([](GtkWindow* w) -> Result<std::optional<Monitor>> {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w));
    if (surface == nullptr) return std::optional<Monitor>{};
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, surface);
    if (monitor == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(display, monitor));
  });
}
std::optional<NativeWindowHandle> WebWindow::native_handle() const {
  auto handle = main_->call<NativeWindowHandle>([weak = weak_from_this()]() -> Result<NativeWindowHandle> {
    auto self = weak.lock();
    if (!self || self->window_ == nullptr || self->view_ == nullptr) return fail("shell_window_unavailable");
    return NativeWindowHandle{reinterpret_cast<std::uintptr_t>(self->view_),
                              reinterpret_cast<std::uintptr_t>(self->window_)};
  });
  if (!handle) return std::nullopt;
  return *handle;
}

// ------------------------------------------------------------------ signals

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->shell_.shutting_down()) return FALSE;
  return self->shell_.close_requested(*self) ? FALSE : TRUE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (self->shell_.shutting_down()) {
    self->forget_widgets();
    return;
  }
  self->shell_.window_destroyed(*self);
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  GdkRectangle frame{event->x, event->y, event->width, event->height};
  auto last = self->last_frame_;
  self->last_frame_ = frame;
  if (!last || last->x != frame.x || last->y != frame.y) {
    self->shell_.window_event(*self, WindowEvent{WindowEventKind::moved, {}});
  }
  if (!last || last->width != frame.width || last->height != frame.height) {
    self->shell_.window_event(*self, WindowEvent{WindowEventKind::resized, {}});
  }
  return FALSE;
}

gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  std::lock_guard lock(self->mutex_);
  self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  return FALSE;
}

gboolean WebWindow::on_focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->shell_.window_event(*self, WindowEvent{WindowEventKind::focused, {}});
  return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages open no windows of their own; links are not opened elsewhere.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string target = uri != nullptr ? uri : "";
  if (!self->shell_.navigation_allowed(*self->page_, target)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (auto mapped = scheme_form_of_alias(target)) {
    webkit_policy_decision_ignore(decision);
    (void)self->main_->post([weak = self->weak_from_this(), mapped = std::move(*mapped)] {
      if (auto live = weak.lock()) live->load(mapped);
    });
    return TRUE;
  }
  // The scripts of the coming document are chosen for its address before
  // it starts: the bootstrap goes only where its own rule admits the page.
  self->apply_scripts(target);
  webkit_policy_decision_use(decision);
  return TRUE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->page_->page_started(current_uri(view));
      self->shell_.page_load(*self->page_, PageLoad::started);
      break;
    case WEBKIT_LOAD_REDIRECTED:
    case WEBKIT_LOAD_COMMITTED:
      self->page_->set_url(current_uri(view));
      break;
    case WEBKIT_LOAD_FINISHED:
      self->page_->set_url(current_uri(view));
      self->shell_.page_load(*self->page_, PageLoad::finished);
      break;
  }
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  char* text = jsc_value_to_json(value, 0);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  self->shell_.invoke_from_page(*self->page_, std::move(message), reply, jsc_value_get_context(value));
  return TRUE;
}

gboolean WebWindow::on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  bool entering = !self->dragging_;
  self->dragging_ = true;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  self->shell_.window_event(
      *self, WindowEvent{entering ? WindowEventKind::drag_enter : WindowEventKind::drag_over, {}});
  return TRUE;
}

void WebWindow::on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  g_signal_stop_emission_by_name(widget, "drag-leave");
  self->dragging_ = false;
  // GTK leaves before it drops: a leave is reported only when no drop
  // followed it.
  (void)self->main_->post([weak = self->weak_from_this()] {
    auto live = weak.lock();
    if (!live || live->dropping_ || live->window_ == nullptr) return;
    live->shell_.window_event(*live, WindowEvent{WindowEventKind::drag_leave, {}});
  });
}

gboolean WebWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                                 gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->dropping_ = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void WebWindow::on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                             guint, guint time, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  if (!self->dropping_) return;
  self->dropping_ = false;
  std::vector<std::filesystem::path> paths;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** uri = uris; *uri != nullptr; ++uri) {
      if (gchar* file = g_filename_from_uri(*uri, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
  }
  gtk_drag_finish(context, paths.empty() ? FALSE : TRUE, FALSE, time);
  if (!paths.empty()) {
    self->shell_.window_event(*self, WindowEvent{WindowEventKind::drag_drop, std::move(paths)});
  }
}

}  // namespace kelto::shell::gtk
