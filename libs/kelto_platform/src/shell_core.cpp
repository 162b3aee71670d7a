#include "kelto_platform/shell_core.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace kelto::shell {

// ------------------------------------------------------------------ windows

Result<double> WindowCore::scale_factor() const {
  auto f = frame();
  if (!f) return fail(f.error());
  return f->scale;
}

Result<PhysicalSize> WindowCore::inner_size() const {
  auto f = frame();
  if (!f) return fail(f.error());
  return f->inner;
}

Result<PhysicalPosition> WindowCore::outer_position() const {
  auto f = frame();
  if (!f) return fail(f.error());
  return f->outer;
}

void WindowCore::on_destroyed(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  destroy_listeners_.push_back(std::move(listener));
}

std::vector<std::function<void()>> WindowCore::take_destroy_listeners() {
  std::lock_guard lock(mutex_);
  return std::exchange(destroy_listeners_, {});
}

// ------------------------------------------------------------------ building

ShellCore::ShellCore(std::string_view backend, std::shared_ptr<const AppContext> context,
                     ShellConfig config, Launch launch)
    : backend_(backend),
      context_(std::move(context)),
      config_(std::move(config)),
      launch_(std::move(launch)) {}

ShellCore::~ShellCore() { stop_services(); }

void ShellCore::stop_services() {
  instance_.reset();
  tasks_.reset();
}

Result<bool> ShellCore::configure(const TaskFactory& make_tasks) {
  KELTO_TRY_STATUS(validate(context_->acl));
  if (config_.single_instance) {
    auto outcome = single_instance::acquire(
        config_.single_instance->directory, context_->config.identifier,
        single_instance::Launch{launch_.args, launch_.cwd}, [this](single_instance::Launch launch) {
          // The listener stops before the shell goes, so `this` is alive.
          (void)run_on_main_thread([this, launch = std::move(launch)]() mutable {
            if (config_.single_instance && config_.single_instance->on_second_launch) {
              config_.single_instance->on_second_launch(*this, std::move(launch.args),
                                                        std::move(launch.cwd));
            }
          });
        });
    if (!outcome) return fail(outcome.error());
    if (std::holds_alternative<single_instance::Forwarded>(*outcome)) return false;
    instance_ = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*outcome));
  }
  tasks_ = make_tasks(config_.task_runtime);
  if (config_.states) config_.states(states_);
  if (config_.menu) {
    auto menu = config_.menu(*this);
    if (!menu) return fail(menu.error());
    std::lock_guard lock(mutex_);
    menu_ = std::move(*menu);
  }
  return true;
}

// ------------------------------------------------------------------ the loop

void ShellCore::start_run(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
    run_handler_ = std::move(handler);
  }
  for (const auto& window : context_->config.windows) {
    if (window.create) (void)open_window(window, [&] { return make_window(window); });
  }
  if (config_.setup) config_.setup(*this);
  RunEvent ready(RunEventKind::ready, std::nullopt, true);
  deliver_run_event(ready);
}

void ShellCore::end_run() {
  std::lock_guard lock(mutex_);
  running_ = false;
}

void ShellCore::deliver_run_event(RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_handler_;
  }
  if (handler) handler(*this, event);
}

bool ShellCore::any_window_visible() {
  bool visible = false;
  for (const auto& slot : slots()) visible = visible || slot.window->is_visible().value_or(false);
  return visible;
}

void ShellCore::request_exit(std::optional<int> code, bool restart) {
  RunEvent requested(RunEventKind::exit_requested, code, any_window_visible());
  deliver_run_event(requested);
  if (requested.exit_prevented()) return;
  RunEvent exit(RunEventKind::exit, std::nullopt, false);
  deliver_run_event(exit);
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    exit_code_ = code.value_or(0);
    restart_ = restart;
  }
  end_loop();
}

void ShellCore::reopen() {
  RunEvent event(RunEventKind::reopen, std::nullopt, any_window_visible());
  deliver_run_event(event);
}

void ShellCore::exit(int code) {
  (void)run_on_main_thread([this, code] { request_exit(code, false); });
}

void ShellCore::restart() {
  (void)run_on_main_thread([this] { request_exit(0, true); });
}

Status ShellCore::run_on_main_thread(std::function<void()> task) {
  if (!post_to_main(std::move(task))) return fail("shell_not_running");
  return ok();
}

bool ShellCore::on_main_thread() const {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
  }
  return is_main_thread();
}

bool ShellCore::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

std::optional<int> ShellCore::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool ShellCore::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

// ------------------------------------------------------------------ termination

Status ShellCore::attach_termination_hook(std::function<TerminationReply()> hook) {
  std::lock_guard lock(mutex_);
  if (termination_hook_) return fail("termination_hook_unavailable");
  termination_hook_ = std::move(hook);
  return ok();
}

Shell::TerminationReply ShellCore::ask_termination() {
  std::function<TerminationReply()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = termination_hook_;
  }
  return hook ? hook() : TerminationReply::now;
}

void ShellCore::reply_to_termination(bool terminate) {
  {
    std::lock_guard lock(mutex_);
    termination_replies_.push_back(terminate);
    // "No" leaves everything as it is.
    if (!terminate) return;
    // The system ends the application once it may: no exit request, and
    // the code of an exit already under way stands.
    exited_ = true;
    if (!exit_code_) exit_code_ = 0;
  }
  end_loop();
}

std::vector<bool> ShellCore::termination_replies() const {
  std::lock_guard lock(mutex_);
  return termination_replies_;
}

// ------------------------------------------------------------------ windows and pages

Result<std::shared_ptr<Window>> ShellCore::open_window(
    const WindowConfig& config, const std::function<Result<WindowSlot>()>& make) {
  // Windows open on the main thread only, so the label is still free once
  // the window is made (a toolkit window, once made, cannot just be dropped).
  if (find_slot(config.label)) return fail("shell_window_exists");
  auto made = make();
  if (!made) return fail(made.error());
  {
    std::lock_guard lock(mutex_);
    slots_.push_back(*made);
  }
  if (config_.window_ready) config_.window_ready(*this, *made->window);
  if (!config.url.empty()) load_page(*made, page_url_for(config.url));
  return std::shared_ptr<Window>(made->window);
}

std::optional<WindowSlot> ShellCore::find_slot(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& slot : slots_) {
    if (slot.window->label() == label) return slot;
  }
  return std::nullopt;
}

std::vector<WindowSlot> ShellCore::slots() const {
  std::lock_guard lock(mutex_);
  return slots_;
}

std::vector<WindowSlot> ShellCore::take_slots() {
  std::lock_guard lock(mutex_);
  return std::exchange(slots_, {});
}

std::shared_ptr<Window> ShellCore::window(std::string_view label) {
  auto slot = find_slot(label);
  return slot ? slot->window : nullptr;
}

Webviews ShellCore::webviews() {
  Webviews out;
  for (auto& slot : slots()) out.push_back(std::move(slot.webview));
  return out;
}

bool ShellCore::window_destroyed(std::string_view label) {
  auto slot = find_slot(label);
  if (!slot) return false;
  window_event(*slot->window, WindowEvent{WindowEventKind::destroyed, {}});
  auto listeners = slot->window->take_destroy_listeners();
  window_gone(*slot);
  bool last = false;
  bool exited = false;
  {
    std::lock_guard lock(mutex_);
    std::erase_if(slots_, [&](const WindowSlot& s) { return s.window == slot->window; });
    last = slots_.empty();
    exited = exited_;
  }
  for (auto& listener : listeners) listener();
  if (last && !exited) {
    // The last window closed: an exit request without a code.
    (void)run_on_main_thread([this] { request_exit(std::nullopt, false); });
  }
  return true;
}

void ShellCore::window_event(Window& window, const WindowEvent& event) {
  if (config_.window_event) config_.window_event(*this, window, event);
}

bool ShellCore::navigation_allowed(Webview& webview, std::string_view url) {
  return !config_.navigation || config_.navigation(*this, webview, url);
}

std::vector<std::string> ShellCore::init_scripts_for(std::string_view webview_label,
                                                     std::string_view url) const {
  std::vector<std::string> scripts;
  for (const auto& script : config_.init_scripts) {
    if (!script.applies || script.applies(webview_label, url)) scripts.push_back(script.source);
  }
  return scripts;
}

void ShellCore::page_load(Webview& webview, PageLoad load) {
  if (config_.page_load) config_.page_load(*this, webview, load);
}

void ShellCore::menu_event(std::string id) {
  if (config_.menu_event) config_.menu_event(*this, MenuEvent{std::move(id)});
}

Status ShellCore::emit_to(std::string_view label, std::string_view event,
                          const json::Value& payload) {
  Webviews targets;
  for (auto& slot : slots()) {
    auto window = slot.webview->window();
    if (slot.webview->label() == label || (window && window->label() == label)) {
      targets.push_back(std::move(slot.webview));
    }
  }
  if (targets.empty()) return fail("shell_window_not_found");
  deliver_event(targets, event, payload);
  return ok();
}

Status ShellCore::emit_all(std::string_view event, const json::Value& payload) {
  deliver_event(webviews(), event, payload);
  return ok();
}

// ------------------------------------------------------------------ menu, resources, updaters

Status ShellCore::set_menu(const MenuBar& menu) {
  {
    std::lock_guard lock(mutex_);
    menu_ = menu;
  }
  return show_menu(menu);
}

std::optional<MenuBar> ShellCore::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

Result<std::filesystem::path> ShellCore::resource_dir() {
  if (launch_.resource_dir.empty()) return fail("shell_resource_dir_unavailable");
  return launch_.resource_dir;
}

Status ShellCore::add_updater(std::string_view public_key, std::optional<std::string_view> target) {
  std::lock_guard lock(mutex_);
  updaters_.emplace_back(std::string(public_key),
                         target ? std::optional<std::string>(std::string(*target)) : std::nullopt);
  return ok();
}

std::vector<std::pair<std::string, std::optional<std::string>>> ShellCore::updaters() const {
  std::lock_guard lock(mutex_);
  return updaters_;
}

// ------------------------------------------------------------------ calls

void ShellCore::route_call(const std::shared_ptr<Webview>& webview, std::string_view page_url,
                           std::string command, std::variant<json::Value, RawBody> payload,
                           std::map<std::string, std::string, std::less<>> headers,
                           const std::shared_ptr<Responder>& responder) {
  auto window = webview->window();
  std::string window_label = window ? window->label() : std::string();
  auto entries = check(context_->acl, command, window_label, webview->label(), page_origin_of(page_url));
  if (!entries) return responder->reject(json::quote(refusal_text(command)));
  if (command.starts_with("plugin:")) {
    return serve_shell_command(
        ShellCommand{webview, command, CallArgs{std::get_if<json::Value>(&payload)}, responder});
  }
  Call call{std::move(command), std::move(payload), std::move(headers), webview, std::move(*entries),
            responder};
  bool handled = config_.invoke && config_.invoke(*this, call);
  if (!handled) responder->reject(json::quote("command " + call.command + " not found"));
}

namespace {

struct WindowCommand {
  std::string_view key;
  Status (Window::*op)();
};
constexpr std::array kWindowCommands = {
    WindowCommand{"plugin:window|show", &Window::show},
    WindowCommand{"plugin:window|hide", &Window::hide},
    WindowCommand{"plugin:window|set_focus", &Window::set_focus},
    WindowCommand{"plugin:window|unminimize", &Window::unminimize},
    WindowCommand{"plugin:window|minimize", &Window::minimize},
    WindowCommand{"plugin:window|maximize", &Window::maximize},
};

struct WindowQuery {
  std::string_view key;
  Result<bool> (Window::*query)() const;
};
constexpr std::array kWindowQueries = {
    WindowQuery{"plugin:window|is_visible", &Window::is_visible},
    WindowQuery{"plugin:window|is_minimized", &Window::is_minimized},
    WindowQuery{"plugin:window|is_maximized", &Window::is_maximized},
    WindowQuery{"plugin:window|is_fullscreen", &Window::is_fullscreen},
};

// The answer of a window query, or its failure's code as the rejection.
template <class T, class Encode>
void answer(Responder& responder, const Result<T>& value, Encode encode) {
  if (!value) return responder.reject(json::quote(value.error().code()));
  responder.resolve(encode(*value));
}

}  // namespace

void ShellCore::serve_shell_command(const ShellCommand& command) {
  const auto& [webview, key, args, responder] = command;
  const auto& app = context_->config;
  if (key == "plugin:app|version") return responder->resolve(json::quote(app.version));
  if (key == "plugin:app|name") return responder->resolve(json::quote(app.product_name));
  if (key == "plugin:app|identifier") return responder->resolve(json::quote(app.identifier));

  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = args.text("event");
    if (!event) return responder->reject(json::quote("missing event"));
    const json::Value* body = args.find("payload");
    json::Value value = body != nullptr ? *body : json::Value();
    Status sent = key == "plugin:event|emit" ? emit_all(*event, value)
                                             : emit_to(args.text("target").value_or(""), *event, value);
    if (!sent) return responder->reject(json::quote(sent.error().code()));
    return responder->resolve("null");
  }

  // The calling page's own window.
  auto own = [&]() -> std::shared_ptr<WindowCore> {
    auto slot = find_slot(webview->label());
    return slot ? slot->window : nullptr;
  };
  for (const auto& change : kWindowCommands) {
    if (key != change.key) continue;
    auto window = own();
    if (!window) return responder->reject(json::quote("window not found"));
    Status done = ((*window).*change.op)();
    if (!done) return responder->reject(json::quote(done.error().code()));
    return responder->resolve("null");
  }
  for (const auto& query : kWindowQueries) {
    if (key != query.key) continue;
    auto window = own();
    if (!window) return responder->reject(json::quote("window not found"));
    return answer(*responder, ((*window).*query.query)(),
                  [](bool value) { return std::string(value ? "true" : "false"); });
  }
  if (key == "plugin:window|scale_factor" || key == "plugin:window|inner_size" ||
      key == "plugin:window|outer_position") {
    auto window = own();
    if (!window) return responder->reject(json::quote("window not found"));
    if (key == "plugin:window|scale_factor") {
      return answer(*responder, window->scale_factor(),
                    [](double scale) { return json::write(json::Value(scale)); });
    }
    if (key == "plugin:window|inner_size") {
      return answer(*responder, window->inner_size(), [](PhysicalSize size) {
        json::Value out(json::Object{});
        out.push("width", json::Value(static_cast<std::uint64_t>(size.width)));
        out.push("height", json::Value(static_cast<std::uint64_t>(size.height)));
        return json::write(out);
      });
    }
    return answer(*responder, window->outer_position(), [](PhysicalPosition position) {
      json::Value out(json::Object{});
      out.push("x", json::Value(static_cast<std::int64_t>(position.x)));
      out.push("y", json::Value(static_cast<std::int64_t>(position.y)));
      return json::write(out);
    });
  }

  if (serve_platform_command(command)) return;
  responder->reject(json::quote("the " + backend_ + " shell does not serve " + std::string(key)));
}

// ------------------------------------------------------------------ schemes

AssetResponse ShellCore::serve_app_asset(std::string_view url) const {
  AssetServing serving;
  serving.assets = context_->assets.get();
  serving.csp = context_->config.security.csp;
  return serve_asset(serving, url);
}

const SchemeHandler* ShellCore::scheme_handler(std::string_view scheme) const {
  auto it = config_.uri_schemes.find(scheme);
  return it == config_.uri_schemes.end() ? nullptr : &it->second;
}

}  // namespace kelto::shell
