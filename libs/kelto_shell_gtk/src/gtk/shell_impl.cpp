#include "gtk/shell_impl.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <mutex>

#include "gtk/account_picker.hpp"
#include "gtk/bridge.hpp"
#include "gtk/credential_windows.hpp"
#include "gtk/plugin_commands.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::shell::gtk {

Monitor monitor_from(GdkMonitor* monitor, int index) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  int scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  Monitor out;
  out.name = model != nullptr && *model != '\0' ? std::string(model) : "monitor-" + std::to_string(index);
  out.work_area_position = PhysicalPosition{area.x * scale, area.y * scale};
  out.work_area_size = PhysicalSize{static_cast<std::uint32_t>(std::max(0, area.width * scale)),
                                    static_cast<std::uint32_t>(std::max(0, area.height * scale))};
  out.scale_factor = static_cast<double>(scale);
  return out;
}

Monitor monitor_of(GdkDisplay* display, GdkMonitor* monitor) {
  int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) return monitor_from(monitor, i);
  }
  return monitor_from(monitor, 0);
}

namespace {

// Upper bound of a request body handed to an application scheme handler.
constexpr std::size_t kMaxSchemeBodyBytes = 16 * 1024 * 1024;

struct DisplayState {
  std::once_flag once;
  bool opened = false;
};
DisplayState& display_state() {
  static DisplayState state;
  return state;
}

// The reply object and the script context of one call. They belong to the
// main thread: released there, or handed to it; once the loop is gone (the
// process is ending) they are left to the process's end rather than
// released on a thread the engine does not expect.
struct ReplyHandle {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  MainThread::Poster post;
  std::thread::id main;
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c, MainThread::Poster p, std::thread::id m)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))), post(std::move(p)), main(m) {}
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() {
    auto release = [r = reply, c = js] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (std::this_thread::get_id() == main) {
      release();
    } else {
      (void)post(release);
    }
  }
  void send(const std::string& text) const {
    JSCValue* value = jsc_value_new_from_json(js, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Answers one page call; safe from any thread, and only the first answer
// counts. A call dropped unanswered is rejected, so the page's promise
// never hangs.
class PageResponder final : public Responder {
 public:
  PageResponder(MainThread::Poster post, std::thread::id main, std::string command,
                WebKitScriptMessageReply* reply, JSCContext* js)
      : post_(std::move(post)),
        main_(main),
        command_(std::move(command)),
        handle_(std::make_shared<ReplyHandle>(reply, js, post_, main)) {}
  ~PageResponder() override {
    if (!answered_.load()) answer(false, false, json::quote("command " + command_ + " was dropped unanswered"));
  }
  void resolve(std::string json_text) override { answer(true, false, std::move(json_text)); }
  void resolve_bytes(std::string bytes) override { answer(true, true, std::move(bytes)); }
  void reject(std::string json_text) override { answer(false, false, std::move(json_text)); }

 private:
  void answer(bool ok, bool raw, std::string body) {
    if (answered_.exchange(true)) return;
    auto handle = std::move(handle_);
    std::string text = bridge::reply(ok, raw, body);
    if (std::this_thread::get_id() == main_) {
      handle->send(text);
      return;
    }
    (void)post_([handle = std::move(handle), text = std::move(text)] { handle->send(text); });
  }

  MainThread::Poster post_;
  std::thread::id main_;
  std::string command_;
  std::shared_ptr<ReplyHandle> handle_;
  std::atomic<bool> answered_{false};
};

}  // namespace

// ------------------------------------------------------------------ the shell

GtkShell::GtkShell(std::shared_ptr<const AppContext> context, ShellConfig config, Options options,
                   detail::HostServices host)
    : ShellCore("GTK", std::move(context), std::move(config),
                Launch{options.launch_args, options.launch_cwd, options.resource_dir}),
      options_(std::move(options)),
      host_(std::move(host)),
      main_(std::make_shared<MainThread>(host_.report_panic)) {}

Status GtkShell::open_display() {
  auto& state = display_state();
  std::call_once(state.once, [&] { state.opened = gtk_init_check(nullptr, nullptr) != FALSE; });
  if (!state.opened) return fail("shell_display_unavailable");
  return ok();
}

GtkShell::~GtkShell() {
  // Stop everything that may still call into the shell before its members go.
  stop_services();
  shutting_down_ = true;
  if (main_->is_current()) {
    dialogs_.close_all();
    main_->close();
    for (auto& slot : take_slots()) std::static_pointer_cast<WebWindow>(slot.window)->destroy();
    if (web_context_ != nullptr) g_object_unref(web_context_);
  }
}

Result<Built> GtkShell::build(std::shared_ptr<const AppContext> context, ShellConfig config, Options options,
                              detail::HostServices host) {
  if (!context) return fail("shell_context_missing");
  if (!display_state().opened) return fail("shell_display_unavailable");
  if (!host.make_tasks) return fail("shell_gtk_unavailable");
  auto shell =
      std::make_shared<GtkShell>(std::move(context), std::move(config), std::move(options), std::move(host));
  GtkShell* self = shell.get();
  auto primary = self->configure(self->host_.make_tasks);
  if (!primary) return fail(primary.error());
  if (!*primary) return Built{nullptr, true, {}, {}};

  const auto& binary = self->context().config.main_binary_name;
  std::string name = binary.empty() ? std::string("kelto-desktop") : binary;
  // The window manager groups and names the windows by these.
  if (g_get_prgname() == nullptr) g_set_prgname(name.c_str());
  // The class the launcher entry's StartupWMClass names, so the menu entry
  // and the running windows are one application.
  gdk_set_program_class(name.c_str());
  // The installed theme icon, for the windows the toolkit makes itself
  // (dialogs); the main windows carry the same drawing as pixels.
  gtk_window_set_default_icon_name("kelto");
  if (g_get_application_name() == nullptr || g_get_prgname() == g_get_application_name()) {
    g_set_application_name(self->context().config.product_name.c_str());
  }
  gchar* data_dir = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                   "base-cache-directory", cache_dir, nullptr);
  g_free(data_dir);
  g_free(cache_dir);
  self->web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!self->options_.web_process_sandbox) webkit_web_context_set_sandbox_enabled(self->web_context_, FALSE);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(self->web_context_);
  auto register_scheme = [&](const std::string& scheme) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(self->web_context_, scheme.c_str(), &GtkShell::on_scheme_request, self,
                                           nullptr);
  };
  register_scheme(std::string(kAssetScheme));
  for (const auto& [scheme, handler] : self->config().uri_schemes) {
    if (scheme != kAssetScheme) register_scheme(scheme);
  }

  Built built;
  built.shell = shell;
  built.run = [shell](RunEventHandler handler) { return shell->run(std::move(handler)); };
  built.restart_requested = [shell] { return shell->restart_requested(); };
  return built;
}

int GtkShell::run(RunEventHandler handler) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  start_run(std::move(handler));
  if (!exited()) g_main_loop_run(loop_);

  shutting_down_ = true;
  dialogs_.close_all();
  main_->close();
  auto slots = take_slots();
  end_run();
  for (auto& slot : slots) std::static_pointer_cast<WebWindow>(slot.window)->destroy();
  slots.clear();
  // Let the toolkit finish what the destruction queued.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return exit_code().value_or(0);
}

void GtkShell::end_loop() {
  auto quit = [this] {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  };
  if (main_->is_current()) {
    quit();
  } else {
    (void)main_->post(quit);
  }
}

Result<WindowSlot> GtkShell::make_window(const WindowConfig& config) {
  auto window = std::make_shared<WebWindow>(*this, main_, config.label);
  window->build(config, web_context_, context().default_window_icon);
  return WindowSlot{window, window->page()};
}

void GtkShell::load_page(const WindowSlot& slot, const std::string& url) {
  std::static_pointer_cast<WebWindow>(slot.window)->load(url);
}

void GtkShell::window_gone(const WindowSlot& slot) {
  std::static_pointer_cast<WebWindow>(slot.window)->forget_widgets();
}

std::vector<std::shared_ptr<WebWindow>> GtkShell::open_windows() const {
  std::vector<std::shared_ptr<WebWindow>> out;
  for (const auto& slot : slots()) out.push_back(std::static_pointer_cast<WebWindow>(slot.window));
  return out;
}

std::shared_ptr<WebWindow> GtkShell::find_window(std::string_view label) const {
  auto slot = find_slot(label);
  return slot ? std::static_pointer_cast<WebWindow>(slot->window) : nullptr;
}

GtkWindow* GtkShell::dialog_parent(std::string_view label) const {
  auto window = find_window(label);
  return window ? window->gtk_window() : nullptr;
}

std::shared_ptr<PageView> GtkShell::find_page(WebKitWebView* view) const {
  for (const auto& slot : slots()) {
    auto page = std::static_pointer_cast<PageView>(slot.webview);
    if (page->view() == view) return page;
  }
  return nullptr;
}

// ------------------------------------------------------------------ window and page events

void GtkShell::window_destroyed(WebWindow& window) {
  // The widgets are going either way: a window the registry never held must
  // not be left pointing at them.
  if (!ShellCore::window_destroyed(window.label())) window.forget_widgets();
}

bool GtkShell::close_requested(WebWindow& window) {
  window_event(window, WindowEvent{WindowEventKind::close_requested, {}});
  if (window.label() != "main") return true;
  return ask_termination() == TerminationReply::now;
}

void GtkShell::menu_activated(WebWindow& window, const MenuItem& item) {
  if (item.kind != MenuItem::Kind::predefined) return menu_event(item.id);
  WebKitWebView* view = window.page() ? window.page()->view() : nullptr;
  auto edit = [&](const char* command) {
    if (view != nullptr) webkit_web_view_execute_editing_command(view, command);
  };
  switch (item.predefined) {
    case PredefinedItem::about: {
      const auto& package = context().package;
      std::string version = std::to_string(package.version.major) + "." + std::to_string(package.version.minor) +
                            "." + std::to_string(package.version.patch);
      gtk_show_about_dialog(window.gtk_window(), "program-name", context().config.product_name.c_str(), "version",
                            version.c_str(), nullptr);
      break;
    }
    case PredefinedItem::hide: {
      for (const auto& w : open_windows()) {
        if (w->gtk_window() != nullptr) gtk_window_iconify(w->gtk_window());
      }
      break;
    }
    case PredefinedItem::show_all: {
      for (const auto& w : open_windows()) {
        if (w->gtk_window() != nullptr) gtk_window_present(w->gtk_window());
      }
      break;
    }
    case PredefinedItem::close_window:
      window.close();
      break;
    case PredefinedItem::undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case PredefinedItem::redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case PredefinedItem::cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case PredefinedItem::copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case PredefinedItem::paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case PredefinedItem::select_all:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case PredefinedItem::minimize:
      if (window.gtk_window() != nullptr) gtk_window_iconify(window.gtk_window());
      break;
    case PredefinedItem::maximize:
      window.toggle_maximize();
      break;
    case PredefinedItem::fullscreen:
      window.toggle_fullscreen();
      break;
    case PredefinedItem::services:
    case PredefinedItem::hide_others:
      break;
  }
}

// ------------------------------------------------------------------ calls from pages

void GtkShell::invoke_from_page(PageView& page, std::string message_json, WebKitScriptMessageReply* reply,
                                JSCContext* js) {
  auto parsed = bridge::parse_message(message_json);
  std::string command = parsed ? parsed->command : std::string();
  auto responder = std::make_shared<PageResponder>(main_->poster(), main_->owner(), command, reply, js);
  if (!parsed) {
    responder->reject(json::quote("invalid call: " + parsed.error().code()));
    return;
  }
  route_call(page.shared_from_this(), page.url(), std::move(command), std::move(parsed->payload),
             std::move(parsed->headers), responder);
}

bool GtkShell::serve_platform_command(const ShellCommand& command) {
  return PluginCommands(*this).call(static_cast<PageView&>(*command.webview), command.key, command.args,
                                    command.responder);
}

// ------------------------------------------------------------------ schemes

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->serve_scheme(request);
}

void GtkShell::serve_scheme(WebKitURISchemeRequest* request) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string scheme = webkit_uri_scheme_request_get_scheme(request);
  AssetResponse response;
  response.status = 404;
  if (scheme == kAssetScheme) {
    auto parsed = url::parse(uri);
    if (parsed && parsed->host == kAssetHost) response = serve_app_asset(uri);
  } else if (const SchemeHandler* handler = scheme_handler(scheme)) {
    SchemeRequest scheme_request;
    scheme_request.url = uri;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    scheme_request.method = method != nullptr ? method : "GET";
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      soup_message_headers_foreach(
          headers,
          [](const char* name, const char* value, gpointer out) {
            static_cast<decltype(scheme_request.headers)*>(out)->emplace(name, value);
          },
          &scheme_request.headers);
    }
    bool too_large = false;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
      std::string bytes;
      char chunk[16384];
      for (;;) {
        gssize n = g_input_stream_read(body, chunk, sizeof chunk, nullptr, nullptr);
        if (n <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        if (bytes.size() > kMaxSchemeBodyBytes) {
          too_large = true;
          break;
        }
      }
      g_object_unref(body);
      scheme_request.body = std::move(bytes);
    }
    if (auto page = find_page(webkit_uri_scheme_request_get_web_view(request))) {
      scheme_request.webview_label = page->label();
    }
    if (too_large) {
      response.status = 413;
    } else {
      response = (*handler)(*this, scheme_request);
    }
  }

  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ------------------------------------------------------------------ the port

Result<std::vector<Monitor>> GtkShell::available_monitors() {
  return main_->call<std::vector<Monitor>>([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("shell_display_unavailable");
    std::vector<Monitor> out;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) out.push_back(monitor_from(gdk_display_get_monitor(display, i), i));
    return out;
  });
}

Result<std::optional<Monitor>> GtkShell::primary_monitor() {
  return main_->call<std::optional<Monitor>>([]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return fail("shell_display_unavailable");
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (primary == nullptr) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_of(display, primary));
  });
}

void GtkShell::deliver_event(const Webviews& targets, std::string_view event, const json::Value& payload) {
  std::string script;
  for (const auto& view : targets) {
    auto page = std::static_pointer_cast<PageView>(view);
    if (!page->listens_to(event)) continue;
    if (script.empty()) script = bridge::event_delivery(event, payload);
    page->deliver(script, page->document());
  }
}

Status GtkShell::show_menu(const MenuBar& menu) {
  return main_->call<void>([this, menu]() -> Status {
    for (const auto& w : open_windows()) w->install_menu(menu);
    return ok();
  });
}

Result<ChosenFiles> GtkShell::pick_files(const FileDialog& dialog) {
  // The answer needs the main loop, which a caller on the main thread holds.
  if (main_->is_current()) return fail("shell_dialog_unavailable");
  return main_->await<Dialogs::Files>([this, dialog](MainThread::AnswerHandle<Dialogs::Files> answer) {
    dialogs_.open(dialog, dialog.parent_label ? dialog_parent(*dialog.parent_label) : nullptr,
                  [answer](Result<Dialogs::Files> chosen) { answer->set(std::move(chosen)); });
  });
}

Result<ChosenFile> GtkShell::save_file(const FileDialog& dialog) {
  if (main_->is_current()) return fail("shell_dialog_unavailable");
  return main_->await<Dialogs::File>([this, dialog](MainThread::AnswerHandle<Dialogs::File> answer) {
    dialogs_.save(dialog, dialog.parent_label ? dialog_parent(*dialog.parent_label) : nullptr,
                  [answer](Result<Dialogs::File> chosen) { answer->set(std::move(chosen)); });
  });
}

Result<bool> GtkShell::confirm(const ConfirmDialog& dialog) {
  if (main_->is_current()) return fail("shell_dialog_unavailable");
  return main_->await<bool>([this, dialog](MainThread::AnswerHandle<bool> answer) {
    dialogs_.confirm(dialog, dialog_parent("main"),
                     [answer](Result<bool> chosen) { answer->set(std::move(chosen)); });
  });
}

Result<std::optional<TypedDetails>> GtkShell::credential_entry(const CredentialEntry& entry,
                                                               const EntryCheck& check,
                                                               const CredentialCancel& cancelled) {
  if (!main_->is_current()) return fail("credential_entry_main_thread_required");
  return run_credential_entry(entry, check, cancelled, dialog_parent("main"));
}

Result<bool> GtkShell::credential_confirm(const CredentialConfirmation& confirmation,
                                          const CredentialCancel& cancelled) {
  if (!main_->is_current()) return fail("credential_entry_main_thread_required");
  return run_credential_confirm(confirmation, cancelled, dialog_parent("main"));
}

Result<std::optional<ChosenAccount>> GtkShell::credential_account_choice(const AccountChoice& choice,
                                                                          const CredentialCancel& cancelled) {
  if (!main_->is_current()) return fail("credential_entry_main_thread_required");
  return run_account_picker(choice, cancelled, dialog_parent("main"));
}

Status GtkShell::credential_reveal(const CredentialReveal& reveal, const CredentialCancel& cancelled) {
  if (!main_->is_current()) return fail("credential_entry_main_thread_required");
  return run_credential_reveal(reveal, cancelled, dialog_parent("main"));
}

}  // namespace kelto::shell::gtk

namespace {

const kelto::shell::gtk::detail::ModuleApi kApi{
    kelto::shell::gtk::detail::kModuleVersion,
    &kelto::shell::gtk::GtkShell::open_display,
    &kelto::shell::gtk::GtkShell::build,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kelto::shell::gtk::detail::ModuleApi*
kelto_shell_gtk_module() {
  return &kApi;
}
