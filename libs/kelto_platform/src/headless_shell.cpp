#include "kelto_platform/headless_shell.hpp"

#include <algorithm>

#include "kelto_platform/url.hpp"

namespace kelto::shell {

// ------------------------------------------------------------------ web views

class HeadlessChannel;

class HeadlessWebview final : public Webview,
                              public std::enable_shared_from_this<HeadlessWebview> {
 public:
  HeadlessWebview(std::string label, std::shared_ptr<HeadlessWindow> window)
      : label_(std::move(label)), window_(std::move(window)) {}

  [[nodiscard]] const std::string& label() const override { return label_; }
  [[nodiscard]] std::shared_ptr<Window> window() const override {
    std::lock_guard lock(mutex_);
    return window_;
  }
  [[nodiscard]] std::string url() const override {
    std::lock_guard lock(mutex_);
    return url_;
  }
  [[nodiscard]] std::shared_ptr<EventChannel> channel(std::uint32_t id) override;

  void detach() {
    std::lock_guard lock(mutex_);
    window_.reset();
  }
  void load(std::string url, std::vector<std::string> scripts) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
    scripts_ = std::move(scripts);
  }
  void record_event(std::string event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.push_back(EmittedEvent{std::move(event), json::write(payload)});
  }
  void record_message(std::uint32_t id, const json::Value& message) {
    std::lock_guard lock(mutex_);
    messages_[id].push_back(message);
  }
  [[nodiscard]] std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  [[nodiscard]] std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  [[nodiscard]] std::vector<json::Value> messages(std::uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = messages_.find(id);
    return it == messages_.end() ? std::vector<json::Value>{} : it->second;
  }

 private:
  std::string label_;
  mutable std::mutex mutex_;
  std::shared_ptr<HeadlessWindow> window_;
  std::string url_;
  std::vector<std::string> scripts_;
  std::vector<EmittedEvent> events_;
  std::map<std::uint32_t, std::vector<json::Value>> messages_;
};

class HeadlessChannel final : public EventChannel {
 public:
  HeadlessChannel(std::weak_ptr<HeadlessWebview> webview, std::uint32_t id)
      : webview_(std::move(webview)), id_(id) {}
  Status send(const json::Value& message) override {
    auto webview = webview_.lock();
    if (!webview) return fail("shell_webview_gone");
    webview->record_message(id_, message);
    return ok();
  }

 private:
  std::weak_ptr<HeadlessWebview> webview_;
  std::uint32_t id_;
};

std::shared_ptr<EventChannel> HeadlessWebview::channel(std::uint32_t id) {
  // A channel must not keep a closed web view alive.
  return std::make_shared<HeadlessChannel>(weak_from_this(), id);
}

// ------------------------------------------------------------------ responder

class HeadlessResponder final : public Responder {
 public:
  explicit HeadlessResponder(std::shared_ptr<HeadlessShell::PendingCall> pending)
      : pending_(std::move(pending)) {}
  void resolve(std::string json_text) override { answer(true, false, std::move(json_text)); }
  void resolve_bytes(std::string bytes) override { answer(true, true, std::move(bytes)); }
  void reject(std::string json_text) override { answer(false, false, std::move(json_text)); }

 private:
  void answer(bool ok, bool raw, std::string body) {
    {
      std::lock_guard lock(pending_->mutex_);
      if (pending_->answer_) return;
      pending_->answer_ = HeadlessShell::Answer{ok, raw, std::move(body)};
    }
    pending_->ready_.notify_all();
  }
  std::shared_ptr<HeadlessShell::PendingCall> pending_;
};

std::optional<HeadlessShell::Answer> HeadlessShell::PendingCall::wait(
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, timeout, [&] { return answer_.has_value(); });
  return answer_;
}

std::optional<HeadlessShell::Answer> HeadlessShell::PendingCall::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

// ------------------------------------------------------------------ windows

HeadlessWindow::HeadlessWindow(std::string label, std::size_t monitor, double scale,
                               std::optional<NativeWindowHandle> native)
    : label_(std::move(label)), native_(native) {
  state_.monitor = monitor;
  state_.scale = scale;
}

Status HeadlessWindow::command(std::string op, const std::function<void(State&)>& change) {
  std::lock_guard lock(mutex_);
  if (state_.destroyed || state_.fail_commands) return fail("shell_window_unavailable");
  operations_.push_back(std::move(op));
  change(state_);
  return ok();
}

Status HeadlessWindow::show() {
  return command("show", [](State& s) { s.visible = true; });
}
Status HeadlessWindow::hide() {
  return command("hide", [](State& s) { s.visible = false; });
}
Status HeadlessWindow::unminimize() {
  return command("unminimize", [](State& s) { s.minimized = false; });
}
Status HeadlessWindow::set_focus() {
  return command("set_focus", [](State& s) { s.focused = true; });
}
Status HeadlessWindow::minimize() {
  return command("minimize", [](State& s) { s.minimized = true; });
}
Status HeadlessWindow::maximize() {
  return command("maximize", [](State& s) { s.maximized = true; });
}

#define KELTO_QUERY(expr)                                                   \
  std::lock_guard lock(mutex_);                                             \
  if (state_.destroyed || state_.fail_queries) return fail("shell_window_unavailable"); \
  return expr

Result<bool> HeadlessWindow::is_minimized() const { KELTO_QUERY(state_.minimized); }
Result<bool> HeadlessWindow::is_maximized() const { KELTO_QUERY(state_.maximized); }
Result<bool> HeadlessWindow::is_fullscreen() const { KELTO_QUERY(state_.fullscreen); }
Result<bool> HeadlessWindow::is_visible() const { KELTO_QUERY(state_.visible); }
Result<double> HeadlessWindow::scale_factor() const { KELTO_QUERY(state_.scale); }
Result<PhysicalSize> HeadlessWindow::inner_size() const { KELTO_QUERY(state_.inner); }
Result<PhysicalPosition> HeadlessWindow::outer_position() const { KELTO_QUERY(state_.outer); }

#undef KELTO_QUERY

Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
  std::optional<std::size_t> index;
  {
    std::lock_guard lock(mutex_);
    if (state_.destroyed || state_.fail_queries) return fail("shell_window_unavailable");
    index = state_.monitor;
  }
  auto shell = shell_.lock();
  if (!shell || !index) return std::optional<Monitor>{};
  auto monitors = shell->available_monitors();
  if (!monitors) return fail(monitors.error());
  if (*index >= monitors->size()) return std::optional<Monitor>{};
  return std::optional<Monitor>((*monitors)[*index]);
}

Status HeadlessWindow::set_min_inner_size(LogicalSize size) {
  return command("set_min_inner_size " + std::to_string(size.width) + "x" +
                     std::to_string(size.height),
                 [&](State& s) { s.min_inner = size; });
}
Status HeadlessWindow::set_inner_size(LogicalSize size) {
  return command("set_inner_size " + std::to_string(size.width) + "x" + std::to_string(size.height),
                 [&](State& s) {
                   s.inner = PhysicalSize{static_cast<std::uint32_t>(size.width * s.scale),
                                          static_cast<std::uint32_t>(size.height * s.scale)};
                 });
}
Status HeadlessWindow::set_outer_position(LogicalPosition position) {
  return command("set_outer_position " + std::to_string(position.x) + "," +
                     std::to_string(position.y),
                 [&](State& s) {
                   s.outer = PhysicalPosition{static_cast<std::int32_t>(position.x * s.scale),
                                              static_cast<std::int32_t>(position.y * s.scale)};
                 });
}

std::optional<NativeWindowHandle> HeadlessWindow::native_handle() const { return native_; }

void HeadlessWindow::on_destroyed(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  destroy_listeners_.push_back(std::move(listener));
}

std::vector<std::function<void()>> HeadlessWindow::take_destroy_listeners() {
  std::lock_guard lock(mutex_);
  state_.destroyed = true;
  return std::exchange(destroy_listeners_, {});
}

HeadlessWindow::State HeadlessWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void HeadlessWindow::set_state(const State& state) {
  std::lock_guard lock(mutex_);
  state_ = state;
}

std::vector<std::string> HeadlessWindow::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}

// ------------------------------------------------------------------ the shell

HeadlessShell::HeadlessShell(std::shared_ptr<const AppContext> context, ShellConfig config,
                             Options options)
    : context_(std::move(context)), config_(std::move(config)), options_(std::move(options)) {}

HeadlessShell::~HeadlessShell() {
  // Stop everything that may still call into the shell before its members go.
  instance_.reset();
  tasks_.reset();
}

Result<HeadlessShell::Built> HeadlessShell::build(std::shared_ptr<const AppContext> context,
                                                  ShellConfig config, Options options) {
  if (!context) return fail("shell_context_missing");
  KELTO_TRY_STATUS(validate(context->acl));
  auto shell = std::make_shared<HeadlessShell>(std::move(context), std::move(config),
                                               std::move(options));
  HeadlessShell* self = shell.get();
  if (self->config_.single_instance) {
    const auto& single = *self->config_.single_instance;
    auto outcome = single_instance::acquire(
        single.directory, self->context_->config.identifier,
        single_instance::Launch{self->options_.launch_args, self->options_.launch_cwd},
        [self](single_instance::Launch launch) {
          // The listener stops before the shell goes, so `self` is alive.
          self->post([self, launch = std::move(launch)]() mutable {
            if (self->config_.single_instance && self->config_.single_instance->on_second_launch) {
              self->config_.single_instance->on_second_launch(*self, std::move(launch.args),
                                                              std::move(launch.cwd));
            }
          });
        });
    if (!outcome) return fail(outcome.error());
    if (std::holds_alternative<single_instance::Forwarded>(*outcome)) {
      return Built{nullptr, true};
    }
    self->instance_ = std::move(std::get<std::unique_ptr<single_instance::Primary>>(*outcome));
  }
  self->tasks_ = std::make_unique<tasks::TaskRuntime>(self->config_.task_runtime);
  if (self->config_.states) self->config_.states(self->states_);
  if (self->config_.menu) {
    auto menu = self->config_.menu(*self);
    if (!menu) return fail(menu.error());
    self->menu_ = std::move(*menu);
  }
  return Built{std::move(shell), false};
}

void HeadlessShell::post(std::function<void()> task) {
  // Work posted after the loop ended is dropped: nothing would run it.
  (void)run_on_main_thread(std::move(task));
}

Status HeadlessShell::run_on_main_thread(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (exited_) return fail("shell_not_running");
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
  return ok();
}

bool HeadlessShell::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return running_ && std::this_thread::get_id() == main_thread_;
}

void HeadlessShell::start(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
    running_ = true;
    run_handler_ = std::move(handler);
  }
  for (const auto& window : context_->config.windows) {
    if (window.create) (void)create_window(window);
  }
  if (config_.setup) config_.setup(*this);
  RunEvent ready(RunEventKind::ready, std::nullopt, true);
  deliver_run_event(ready);
}

int HeadlessShell::run(RunEventHandler handler) {
  start(std::move(handler));
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [&] { return exited_ || !queue_.empty(); });
      if (exited_) break;
      batch.swap(queue_);
    }
    for (auto& task : batch) task();
  }
  std::lock_guard lock(mutex_);
  return exit_code_.value_or(0);
}

std::size_t HeadlessShell::pump() {
  std::size_t count = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return count;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
    ++count;
  }
}

bool HeadlessShell::pump_until(const std::function<bool()>& done,
                               std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pump();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    posted_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                    std::chrono::milliseconds(20)),
                       [&] { return !queue_.empty(); });
  }
}

bool HeadlessShell::exited() const {
  std::lock_guard lock(mutex_);
  return exited_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

void HeadlessShell::deliver_run_event(RunEvent& event) {
  RunEventHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = run_handler_;
  }
  if (handler) handler(*this, event);
}

void HeadlessShell::exit(int code) {
  post([this, code] { request_exit(code, false); });
}

void HeadlessShell::restart() {
  post([this] { request_exit(0, true); });
}

void HeadlessShell::request_exit(int code, bool restart) {
  RunEvent requested(RunEventKind::exit_requested, code, true);
  deliver_run_event(requested);
  if (requested.exit_prevented()) return;
  RunEvent exit(RunEventKind::exit, std::nullopt, false);
  deliver_run_event(exit);
  {
    std::lock_guard lock(mutex_);
    exited_ = true;
    exit_code_ = code;
    restart_ = restart;
    queue_.clear();
  }
  posted_.notify_all();
}

// ------------------------------------------------------------------ windows and pages

Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowConfig& config,
                                                             bool with_native_handle) {
  std::shared_ptr<HeadlessWindow> window;
  std::size_t monitor_index = 0;
  Monitor monitor;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      if (w->label() == config.label) return fail("shell_window_exists");
    }
    monitor_index = options_.primary_monitor.value_or(0);
    if (monitor_index < options_.monitors.size()) monitor = options_.monitors[monitor_index];
    std::optional<NativeWindowHandle> native;
    if (with_native_handle) {
      auto id = static_cast<std::uintptr_t>(windows_.size() + 1);
      native = NativeWindowHandle{id * 2, id * 2 + 1};
    }
    window = std::make_shared<HeadlessWindow>(config.label, monitor_index, monitor.scale_factor,
                                              native);
    window->shell_ = std::static_pointer_cast<HeadlessShell>(shared_from_this());
    HeadlessWindow::State state = window->state();
    state.visible = config.visible;
    state.focused = config.focus;
    state.maximized = config.maximized;
    state.fullscreen = config.fullscreen;
    state.title = config.title;
    state.inner = PhysicalSize{static_cast<std::uint32_t>(config.width * monitor.scale_factor),
                               static_cast<std::uint32_t>(config.height * monitor.scale_factor)};
    state.outer = monitor.work_area_position;
    window->set_state(state);
    windows_.push_back(window);
    webviews_.push_back(std::make_shared<HeadlessWebview>(config.label, window));
  }
  if (config_.window_ready) config_.window_ready(*this, *window);
  if (!config.url.empty()) navigate(config.label, page_url_for(config.url));
  return std::shared_ptr<Window>(window);
}

bool HeadlessShell::navigate(std::string_view label, std::string_view target) {
  auto webview = find_webview(label);
  if (!webview) return false;
  if (config_.navigation && !config_.navigation(*this, *webview, target)) return false;
  std::vector<std::string> scripts;
  for (const auto& script : config_.init_scripts) {
    if (!script.applies || script.applies(webview->label(), target)) scripts.push_back(script.source);
  }
  webview->load(std::string(target), std::move(scripts));
  if (config_.page_load) config_.page_load(*this, *webview, PageLoad::started);
  if (options_.finish_loads) {
    std::string name(label);
    post([this, name] { finish_load(name); });
  }
  return true;
}

void HeadlessShell::finish_load(std::string_view label) {
  auto webview = find_webview(label);
  if (webview && config_.page_load) config_.page_load(*this, *webview, PageLoad::finished);
}

void HeadlessShell::deliver_window_event(std::string_view label, const WindowEvent& event) {
  auto target = headless_window(label);
  if (!target) return;
  if (config_.window_event) config_.window_event(*this, *target, event);
  if (event.kind == WindowEventKind::destroyed) destroy_window(label);
}

void HeadlessShell::destroy_window(std::string_view label) {
  std::shared_ptr<HeadlessWindow> gone;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const auto& w) { return w->label() == label; });
    if (it == windows_.end()) return;
    gone = *it;
    windows_.erase(it);
    for (auto& webview : webviews_) {
      if (webview->label() == label) webview->detach();
    }
    std::erase_if(webviews_, [&](const auto& w) { return w->label() == label; });
  }
  for (auto& listener : gone->take_destroy_listeners()) listener();
}

void HeadlessShell::close_window(std::string_view label) {
  deliver_window_event(label, WindowEvent{WindowEventKind::close_requested, {}});
  deliver_window_event(label, WindowEvent{WindowEventKind::destroyed, {}});
}

void HeadlessShell::reopen() {
  bool visible = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
      auto s = w->state();
      visible = visible || s.visible;
    }
  }
  RunEvent event(RunEventKind::reopen, std::nullopt, visible);
  deliver_run_event(event);
}

void HeadlessShell::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
  if (config_.global_shortcut) config_.global_shortcut(*this, shortcut, state);
}

void HeadlessShell::click_menu(std::string_view id) {
  if (config_.menu_event) config_.menu_event(*this, MenuEvent{std::string(id)});
}

Shell::TerminationReply HeadlessShell::ask_termination() {
  std::function<TerminationReply()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = termination_hook_;
  }
  return hook ? hook() : TerminationReply::now;
}

// ------------------------------------------------------------------ observing

std::shared_ptr<HeadlessWebview> HeadlessShell::find_webview(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : webviews_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

std::optional<MenuBar> HeadlessShell::menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

std::vector<EmittedEvent> HeadlessShell::events(std::string_view label) const {
  auto webview = find_webview(label);
  return webview ? webview->events() : std::vector<EmittedEvent>{};
}

std::vector<std::string> HeadlessShell::page_scripts(std::string_view label) const {
  auto webview = find_webview(label);
  return webview ? webview->scripts() : std::vector<std::string>{};
}

std::vector<std::string> HeadlessShell::window_operations(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w->operations();
  }
  return {};
}

std::vector<json::Value> HeadlessShell::channel_messages(std::string_view label,
                                                         std::uint32_t id) const {
  auto webview = find_webview(label);
  return webview ? webview->messages(id) : std::vector<json::Value>{};
}

std::vector<bool> HeadlessShell::termination_replies() const {
  std::lock_guard lock(mutex_);
  return termination_replies_;
}

std::vector<std::pair<std::string, std::optional<std::string>>> HeadlessShell::updaters() const {
  std::lock_guard lock(mutex_);
  return updaters_;
}

void HeadlessShell::set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary) {
  std::lock_guard lock(mutex_);
  options_.monitors = std::move(monitors);
  options_.primary_monitor = primary;
}

// ------------------------------------------------------------------ calls

std::shared_ptr<HeadlessShell::PendingCall> HeadlessShell::invoke(
    std::string_view label, std::string_view page_url, std::string_view command,
    std::variant<json::Value, RawBody> payload,
    std::map<std::string, std::string, std::less<>> headers) {
  auto pending = std::make_shared<PendingCall>();
  auto responder = std::make_shared<HeadlessResponder>(pending);
  auto webview = find_webview(label);
  if (!webview) {
    responder->reject(json::quote("web view " + std::string(label) + " not found"));
    return pending;
  }
  auto origin = page_origin_of(page_url);
  auto window = webview->window();
  std::string window_label = window ? window->label() : std::string();
  auto entries = check(context_->acl, command, window_label, webview->label(), origin);
  if (!entries) {
    responder->reject(json::quote(refusal_text(command)));
    return pending;
  }
  if (command.starts_with("plugin:")) {
    plugin_call(webview, command, payload, *responder);
    return pending;
  }
  Call call{std::string(command), std::move(payload), std::move(headers), webview,
            std::move(*entries), responder};
  bool handled = config_.invoke && config_.invoke(*this, call);
  if (!handled) responder->reject(json::quote("command " + std::string(command) + " not found"));
  return pending;
}

bool HeadlessShell::plugin_call(const std::shared_ptr<HeadlessWebview>& webview,
                                std::string_view key,
                                const std::variant<json::Value, RawBody>& payload,
                                Responder& responder) {
  const json::Value* args = std::get_if<json::Value>(&payload);
  auto text_arg = [&](std::string_view name) -> std::optional<std::string> {
    if (args == nullptr) return std::nullopt;
    const auto* v = args->find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  auto own_window = [&]() { return headless_window(webview->label()); };
  auto window_command = [&](Status (Window::*op)()) {
    auto w = own_window();
    if (!w) return responder.reject(json::quote("window not found"));
    auto done = ((*w).*op)();
    if (!done) return responder.reject(json::quote(done.error().code()));
    responder.resolve("null");
  };
  auto window_query = [&](Result<bool> (Window::*query)() const) {
    auto w = own_window();
    if (!w) return responder.reject(json::quote("window not found"));
    auto value = ((*w).*query)();
    if (!value) return responder.reject(json::quote(value.error().code()));
    responder.resolve(*value ? "true" : "false");
  };
  const auto& config = context_->config;
  if (key == "plugin:app|version") return responder.resolve(json::quote(config.version)), true;
  if (key == "plugin:app|name") return responder.resolve(json::quote(config.product_name)), true;
  if (key == "plugin:app|identifier") return responder.resolve(json::quote(config.identifier)), true;
  if (key == "plugin:event|listen") {
    std::lock_guard lock(mutex_);
    responder.resolve(std::to_string(next_listener_++));
    return true;
  }
  if (key == "plugin:event|unlisten") return responder.resolve("null"), true;
  if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
    auto event = text_arg("event");
    if (!event) return responder.reject(json::quote("missing event")), true;
    const json::Value* body = args ? args->find("payload") : nullptr;
    json::Value value = body ? *body : json::Value();
    Status sent = key == "plugin:event|emit" ? emit_all(*event, value)
                                             : emit_to(text_arg("target").value_or(""), *event, value);
    if (!sent) return responder.reject(json::quote(sent.error().code())), true;
    return responder.resolve("null"), true;
  }
  if (key == "plugin:window|show") return window_command(&Window::show), true;
  if (key == "plugin:window|set_focus") return window_command(&Window::set_focus), true;
  if (key == "plugin:window|unminimize") return window_command(&Window::unminimize), true;
  if (key == "plugin:window|is_visible") return window_query(&Window::is_visible), true;
  if (key == "plugin:window|is_minimized") return window_query(&Window::is_minimized), true;
  if (key == "plugin:window|is_maximized") return window_query(&Window::is_maximized), true;
  if (key == "plugin:window|is_fullscreen") return window_query(&Window::is_fullscreen), true;
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    auto w = own_window();
    if (!w) return responder.reject(json::quote("window not found")), true;
    Status done = w->command("toggle_maximize", [](HeadlessWindow::State& st) {
      st.maximized = !st.maximized;
    });
    if (!done) return responder.reject(json::quote(done.error().code())), true;
    return responder.resolve("null"), true;
  }
  if (key == "plugin:window|start_dragging") {
    auto w = own_window();
    if (!w) return responder.reject(json::quote("window not found")), true;
    (void)w->command("start_dragging", [](HeadlessWindow::State&) {});
    return responder.resolve("null"), true;
  }
  if (key == "plugin:window|set_title") {
    auto w = own_window();
    auto title = text_arg("value");
    if (!w || !title) return responder.reject(json::quote("invalid set_title call")), true;
    (void)w->command("set_title", [&](HeadlessWindow::State& st) { st.title = *title; });
    return responder.resolve("null"), true;
  }
  if (key == "plugin:dialog|open") {
    auto chosen = pick_files(FileDialog{});
    if (!chosen || !*chosen) return responder.resolve("null"), true;
    json::Array paths;
    for (const auto& p : **chosen) paths.emplace_back(p.string());
    return responder.resolve(json::write(json::Value(std::move(paths)))), true;
  }
  responder.reject(json::quote("the headless shell does not serve " + std::string(key)));
  return true;
}

AssetResponse HeadlessShell::fetch(std::string_view target, std::string_view webview_label) {
  auto parsed = url::parse(target);
  AssetResponse not_found;
  not_found.status = 404;
  if (!parsed) return not_found;
  bool asset = (parsed->scheme == kAssetScheme && parsed->host == kAssetHost) ||
               ((parsed->scheme == "http" || parsed->scheme == "https") &&
                parsed->host == kAssetAliasHost);
  if (asset) {
    AssetServing serving;
    serving.assets = context_->assets.get();
    serving.csp = context_->config.security.csp;
    return serve_asset(serving, target);
  }
  auto handler = config_.uri_schemes.find(parsed->scheme);
  if (handler == config_.uri_schemes.end()) return not_found;
  SchemeRequest request{std::string(target), "GET", {}, {}, std::string(webview_label)};
  return handler->second(*this, request);
}

void HeadlessShell::script_pick_files(std::optional<std::vector<std::filesystem::path>> answer) {
  std::lock_guard lock(mutex_);
  pick_answers_.push_back(std::move(answer));
}

void HeadlessShell::script_save_file(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

// ------------------------------------------------------------------ the port

std::shared_ptr<Window> HeadlessShell::window(std::string_view label) {
  return headless_window(label);
}

std::vector<std::shared_ptr<Webview>> HeadlessShell::webviews() {
  std::lock_guard lock(mutex_);
  return {webviews_.begin(), webviews_.end()};
}

Result<std::vector<Monitor>> HeadlessShell::available_monitors() {
  std::lock_guard lock(mutex_);
  return options_.monitors;
}

Result<std::optional<Monitor>> HeadlessShell::primary_monitor() {
  std::lock_guard lock(mutex_);
  if (!options_.primary_monitor || *options_.primary_monitor >= options_.monitors.size()) {
    return std::optional<Monitor>{};
  }
  return std::optional<Monitor>(options_.monitors[*options_.primary_monitor]);
}

Status HeadlessShell::emit_to(std::string_view label, std::string_view event,
                              const json::Value& payload) {
  bool any = false;
  for (const auto& webview : webviews()) {
    auto w = webview->window();
    if (webview->label() == label || (w && w->label() == label)) {
      std::static_pointer_cast<HeadlessWebview>(webview)->record_event(std::string(event), payload);
      any = true;
    }
  }
  return any ? ok() : fail("shell_window_not_found");
}

Status HeadlessShell::emit_all(std::string_view event, const json::Value& payload) {
  for (const auto& webview : webviews()) {
    std::static_pointer_cast<HeadlessWebview>(webview)->record_event(std::string(event), payload);
  }
  return ok();
}

Status HeadlessShell::set_menu(const MenuBar& menu) {
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return ok();
}

Result<std::optional<std::vector<std::filesystem::path>>> HeadlessShell::pick_files(
    const FileDialog&) {
  std::lock_guard lock(mutex_);
  Result<std::optional<std::vector<std::filesystem::path>>> answer{std::in_place};
  if (pick_answers_.empty()) return answer;
  answer->swap(pick_answers_.front());
  pick_answers_.pop_front();
  return answer;
}

Result<std::optional<std::filesystem::path>> HeadlessShell::save_file(const FileDialog&) {
  std::lock_guard lock(mutex_);
  if (save_answers_.empty()) return std::optional<std::filesystem::path>{};
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

Status HeadlessShell::attach_termination_hook(std::function<TerminationReply()> hook) {
  std::lock_guard lock(mutex_);
  if (termination_hook_) return fail("termination_hook_unavailable");
  termination_hook_ = std::move(hook);
  return ok();
}

void HeadlessShell::reply_to_termination(bool terminate) {
  {
    std::lock_guard lock(mutex_);
    termination_replies_.push_back(terminate);
    if (!terminate) return;
    // The system ends the application once it may.
    exited_ = true;
    if (!exit_code_) exit_code_ = 0;
    queue_.clear();
  }
  posted_.notify_all();
}

Result<std::filesystem::path> HeadlessShell::resource_dir() {
  if (options_.resource_dir.empty()) return fail("shell_resource_dir_unavailable");
  return options_.resource_dir;
}

Status HeadlessShell::add_updater(std::string_view public_key,
                                  std::optional<std::string_view> target) {
  std::lock_guard lock(mutex_);
  updaters_.emplace_back(std::string(public_key),
                         target ? std::optional<std::string>(std::string(*target)) : std::nullopt);
  return ok();
}

}  // namespace kelto::shell
