#include "kelto_platform/headless_shell.hpp"

#include <algorithm>
#include <array>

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
    : WindowCore(std::move(label)), native_(native) {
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

namespace {

// The changes that only set one flag of the window's state.
struct FlagChange {
  WindowChange::Kind kind;
  const char* op;
  bool HeadlessWindow::State::*field;
  bool value;
};
constexpr std::array kFlagChanges = {
    FlagChange{WindowChange::Kind::show, "show", &HeadlessWindow::State::visible, true},
    FlagChange{WindowChange::Kind::hide, "hide", &HeadlessWindow::State::visible, false},
    FlagChange{WindowChange::Kind::unminimize, "unminimize", &HeadlessWindow::State::minimized, false},
    FlagChange{WindowChange::Kind::focus, "set_focus", &HeadlessWindow::State::focused, true},
    FlagChange{WindowChange::Kind::minimize, "minimize", &HeadlessWindow::State::minimized, true},
    FlagChange{WindowChange::Kind::maximize, "maximize", &HeadlessWindow::State::maximized, true},
};

}  // namespace

Status HeadlessWindow::change(const WindowChange& c) {
  for (const auto& flag : kFlagChanges) {
    if (flag.kind == c.kind) return command(flag.op, [&](State& s) { s.*flag.field = flag.value; });
  }
  auto pair = [&](const char* between) {
    return std::to_string(c.x) + between + std::to_string(c.y);
  };
  switch (c.kind) {
    case WindowChange::Kind::min_inner_size:
      return command("set_min_inner_size " + pair("x"),
                     [&](State& s) { s.min_inner = LogicalSize{c.x, c.y}; });
    case WindowChange::Kind::inner_size:
      return command("set_inner_size " + pair("x"), [&](State& s) {
        s.inner = PhysicalSize{static_cast<std::uint32_t>(c.x * s.scale),
                               static_cast<std::uint32_t>(c.y * s.scale)};
      });
    case WindowChange::Kind::outer_position:
      return command("set_outer_position " + pair(","), [&](State& s) {
        s.outer = PhysicalPosition{static_cast<std::int32_t>(c.x * s.scale),
                                   static_cast<std::int32_t>(c.y * s.scale)};
      });
    default:
      return fail("shell_window_unavailable");
  }
}

Result<bool> HeadlessWindow::flag(WindowFlag which) const {
  std::lock_guard lock(mutex_);
  if (state_.destroyed || state_.fail_queries) return fail("shell_window_unavailable");
  switch (which) {
    case WindowFlag::visible:
      return state_.visible;
    case WindowFlag::minimized:
      return state_.minimized;
    case WindowFlag::maximized:
      return state_.maximized;
    case WindowFlag::fullscreen:
      return state_.fullscreen;
  }
  return false;
}

Result<WindowFrame> HeadlessWindow::frame() const {
  std::lock_guard lock(mutex_);
  if (state_.destroyed || state_.fail_queries) return fail("shell_window_unavailable");
  return WindowFrame{state_.scale, state_.inner, state_.outer};
}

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

std::optional<NativeWindowHandle> HeadlessWindow::native_handle() const { return native_; }

void HeadlessWindow::mark_destroyed() {
  std::lock_guard lock(mutex_);
  state_.destroyed = true;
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
    : ShellCore("headless", std::move(context), std::move(config),
                Launch{options.launch_args, options.launch_cwd, options.resource_dir}),
      options_(std::move(options)) {}

HeadlessShell::~HeadlessShell() {
  // Stop everything that may still call into the shell before its members go.
  stop_services();
}

Result<HeadlessShell::Built> HeadlessShell::build(std::shared_ptr<const AppContext> context,
                                                  ShellConfig config, Options options) {
  if (!context) return fail("shell_context_missing");
  auto shell = std::make_shared<HeadlessShell>(std::move(context), std::move(config),
                                               std::move(options));
  auto primary = shell->configure(
      [](const tasks::TaskRuntime::Options& o) { return std::make_unique<tasks::TaskRuntime>(o); });
  if (!primary) return fail(primary.error());
  if (!*primary) return Built{nullptr, true};
  return Built{std::move(shell), false};
}

// ------------------------------------------------------------------ the loop

bool HeadlessShell::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (loop_ended_) return false;
    queue_.push_back(std::move(task));
  }
  posted_.notify_all();
  return true;
}

bool HeadlessShell::is_main_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == main_thread_;
}

void HeadlessShell::end_loop() {
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    queue_.clear();
  }
  posted_.notify_all();
}

void HeadlessShell::start(RunEventHandler handler) {
  {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
  }
  start_run(std::move(handler));
}

int HeadlessShell::run(RunEventHandler handler) {
  start(std::move(handler));
  for (;;) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex_);
      posted_.wait(lock, [&] { return loop_ended_ || !queue_.empty(); });
      if (loop_ended_) break;
      batch.swap(queue_);
    }
    for (auto& task : batch) task();
  }
  end_run();
  return exit_code().value_or(0);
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

// ------------------------------------------------------------------ windows and pages

Result<std::shared_ptr<Window>> HeadlessShell::create_window(const WindowConfig& config,
                                                             bool with_native_handle) {
  return open_window(config, [&] { return make_headless_window(config, with_native_handle); });
}

Result<WindowSlot> HeadlessShell::make_window(const WindowConfig& config) {
  return make_headless_window(config, true);
}

Result<WindowSlot> HeadlessShell::make_headless_window(const WindowConfig& config,
                                                       bool with_native_handle) {
  std::size_t monitor_index = 0;
  Monitor monitor;
  {
    std::lock_guard lock(mutex_);
    monitor_index = options_.primary_monitor.value_or(0);
    if (monitor_index < options_.monitors.size()) monitor = options_.monitors[monitor_index];
  }
  std::optional<NativeWindowHandle> native;
  if (with_native_handle) {
    auto id = static_cast<std::uintptr_t>(slots().size() + 1);
    native = NativeWindowHandle{id * 2, id * 2 + 1};
  }
  auto window =
      std::make_shared<HeadlessWindow>(config.label, monitor_index, monitor.scale_factor, native);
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
  return WindowSlot{window, std::make_shared<HeadlessWebview>(config.label, window)};
}

void HeadlessShell::load_page(const WindowSlot& slot, const std::string& url) {
  navigate(slot.webview->label(), url);
}

void HeadlessShell::window_gone(const WindowSlot& slot) {
  std::static_pointer_cast<HeadlessWindow>(slot.window)->mark_destroyed();
  std::static_pointer_cast<HeadlessWebview>(slot.webview)->detach();
}

bool HeadlessShell::navigate(std::string_view label, std::string_view target) {
  auto webview = find_webview(label);
  if (!webview) return false;
  if (!navigation_allowed(*webview, target)) return false;
  webview->load(std::string(target), init_scripts_for(webview->label(), target));
  page_load(*webview, PageLoad::started);
  if (options_.finish_loads) {
    std::string name(label);
    (void)run_on_main_thread([this, name] { finish_load(name); });
  }
  return true;
}

void HeadlessShell::finish_load(std::string_view label) {
  if (auto webview = find_webview(label)) page_load(*webview, PageLoad::finished);
}

void HeadlessShell::deliver_window_event(std::string_view label, const WindowEvent& event) {
  if (event.kind == WindowEventKind::destroyed) {
    (void)window_destroyed(label);
  } else if (auto target = headless_window(label)) {
    window_event(*target, event);
  }
}

void HeadlessShell::close_window(std::string_view label) {
  deliver_window_event(label, WindowEvent{WindowEventKind::close_requested, {}});
  deliver_window_event(label, WindowEvent{WindowEventKind::destroyed, {}});
}

void HeadlessShell::press_shortcut(const Shortcut& shortcut, ShortcutState state) {
  if (config().global_shortcut) config().global_shortcut(*this, shortcut, state);
}

void HeadlessShell::click_menu(std::string_view id) { menu_event(std::string(id)); }

// ------------------------------------------------------------------ observing

std::shared_ptr<HeadlessWebview> HeadlessShell::find_webview(std::string_view label) const {
  auto slot = find_slot(label);
  return slot ? std::static_pointer_cast<HeadlessWebview>(slot->webview) : nullptr;
}

std::shared_ptr<HeadlessWindow> HeadlessShell::headless_window(std::string_view label) const {
  auto slot = find_slot(label);
  return slot ? std::static_pointer_cast<HeadlessWindow>(slot->window) : nullptr;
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
  auto window = headless_window(label);
  return window ? window->operations() : std::vector<std::string>{};
}

std::vector<json::Value> HeadlessShell::channel_messages(std::string_view label,
                                                         std::uint32_t id) const {
  auto webview = find_webview(label);
  return webview ? webview->messages(id) : std::vector<json::Value>{};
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
  route_call(webview, page_url, std::string(command), std::move(payload), std::move(headers),
             responder);
  return pending;
}

bool HeadlessShell::serve_platform_command(const ShellCommand& command) {
  const auto& [webview, key, args, responder] = command;
  if (key == "plugin:event|listen") {
    std::lock_guard lock(mutex_);
    responder->resolve(std::to_string(next_listener_++));
    return true;
  }
  if (key == "plugin:event|unlisten") return responder->resolve("null"), true;
  auto own = headless_window(webview->label());
  if (key == "plugin:window|toggle_maximize" || key == "plugin:window|internal_toggle_maximize") {
    if (!own) return responder->reject(json::quote("window not found")), true;
    Status done = own->command("toggle_maximize", [](HeadlessWindow::State& st) {
      st.maximized = !st.maximized;
    });
    if (!done) return responder->reject(json::quote(done.error().code())), true;
    return responder->resolve("null"), true;
  }
  if (key == "plugin:window|start_dragging") {
    if (!own) return responder->reject(json::quote("window not found")), true;
    (void)own->command("start_dragging", [](HeadlessWindow::State&) {});
    return responder->resolve("null"), true;
  }
  if (key == "plugin:window|set_title") {
    auto title = args.text("value");
    if (!own || !title) return responder->reject(json::quote("invalid set_title call")), true;
    (void)own->command("set_title", [&](HeadlessWindow::State& st) { st.title = *title; });
    return responder->resolve("null"), true;
  }
  if (key == "plugin:dialog|open") {
    auto chosen = pick_files(FileDialog{});
    if (!chosen || !*chosen) return responder->resolve("null"), true;
    json::Array paths;
    for (const auto& p : **chosen) paths.emplace_back(p.string());
    return responder->resolve(json::write(json::Value(std::move(paths)))), true;
  }
  return false;
}

AssetResponse HeadlessShell::fetch(std::string_view target, std::string_view webview_label) {
  auto parsed = url::parse(target);
  AssetResponse not_found;
  not_found.status = 404;
  if (!parsed) return not_found;
  bool asset = (parsed->scheme == kAssetScheme && parsed->host == kAssetHost) ||
               ((parsed->scheme == "http" || parsed->scheme == "https") &&
                parsed->host == kAssetAliasHost);
  if (asset) return serve_app_asset(target);
  const SchemeHandler* handler = scheme_handler(parsed->scheme);
  if (handler == nullptr) return not_found;
  SchemeRequest request{std::string(target), "GET", {}, {}, std::string(webview_label)};
  return (*handler)(*this, request);
}

void HeadlessShell::script_pick_files(ChosenFiles answer) {
  std::lock_guard lock(mutex_);
  pick_answers_.push_back(std::move(answer));
}

void HeadlessShell::script_save_file(ChosenFile answer) {
  std::lock_guard lock(mutex_);
  save_answers_.push_back(std::move(answer));
}

void HeadlessShell::script_confirm(bool answer) {
  std::lock_guard lock(mutex_);
  confirm_answers_.push_back(answer);
}

std::vector<ConfirmDialog> HeadlessShell::confirmations() const {
  std::lock_guard lock(mutex_);
  return confirmations_;
}

// ------------------------------------------------------------------ the port's platform side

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

void HeadlessShell::deliver_event(const Webviews& targets, std::string_view event,
                                  const json::Value& payload) {
  for (const auto& webview : targets) {
    std::static_pointer_cast<HeadlessWebview>(webview)->record_event(std::string(event), payload);
  }
}

Status HeadlessShell::show_menu(const MenuBar&) { return ok(); }

Result<ChosenFiles> HeadlessShell::pick_files(const FileDialog&) {
  std::lock_guard lock(mutex_);
  Result<ChosenFiles> answer{std::in_place};
  if (pick_answers_.empty()) return answer;
  answer->swap(pick_answers_.front());
  pick_answers_.pop_front();
  return answer;
}

Result<ChosenFile> HeadlessShell::save_file(const FileDialog&) {
  std::lock_guard lock(mutex_);
  if (save_answers_.empty()) return ChosenFile{};
  auto answer = std::move(save_answers_.front());
  save_answers_.pop_front();
  return answer;
}

Result<bool> HeadlessShell::confirm(const ConfirmDialog& dialog) {
  std::lock_guard lock(mutex_);
  confirmations_.push_back(dialog);
  if (confirm_answers_.empty()) return fail("shell_dialog_unavailable");
  bool answer = confirm_answers_.front();
  confirm_answers_.pop_front();
  return answer;
}

// ------------------------------------------------------------------ credential windows

void HeadlessShell::script_credential_entry(EntryScript script) {
  std::lock_guard lock(mutex_);
  entry_scripts_.push_back(std::move(script));
}

void HeadlessShell::script_account_choice(std::optional<ChosenAccount> answer) {
  std::lock_guard lock(mutex_);
  account_choices_.push_back(std::move(answer));
}

void HeadlessShell::script_credential_confirm(bool answer) {
  std::lock_guard lock(mutex_);
  credential_confirm_answers_.push_back(answer);
}

void HeadlessShell::script_credential_reveal(RevealScript script) {
  std::lock_guard lock(mutex_);
  reveal_scripts_.push_back(std::move(script));
}

std::vector<HeadlessShell::ShownCredentialWindow> HeadlessShell::credential_windows() const {
  std::lock_guard lock(mutex_);
  return credential_windows_;
}

Result<std::optional<TypedDetails>> HeadlessShell::credential_entry(const CredentialEntry& entry,
                                                                    const EntryCheck& check,
                                                                    const CredentialCancel& cancelled) {
  if (!is_main_thread()) return fail("credential_entry_main_thread_required");
  EntryScript script;
  {
    std::lock_guard lock(mutex_);
    if (entry_scripts_.empty()) return fail("credential_entry_native_unavailable");
    script = std::move(entry_scripts_.front());
    entry_scripts_.pop_front();
    credential_windows_.push_back(ShownCredentialWindow{entry.title, entry.explanation, entry.action_label,
                                                        entry.first_label, entry.second_label, {}, 0});
  }
  for (auto& typed : script.attempts) {
    if (cancelled && cancelled->load(std::memory_order_acquire)) break;
    if (entry.prefill_first) typed.first = entry.prefill;
    if (entry.prefill_second) typed.second = entry.prefill;
    auto refused = check(typed);
    if (!refused) return std::optional<TypedDetails>(std::move(typed));
    std::lock_guard lock(mutex_);
    credential_windows_.back().refusals.push_back(std::move(*refused));
  }
  return std::optional<TypedDetails>{};
}

Result<bool> HeadlessShell::credential_confirm(const CredentialConfirmation& confirmation,
                                               const CredentialCancel& cancelled) {
  if (!is_main_thread()) return fail("credential_entry_main_thread_required");
  std::lock_guard lock(mutex_);
  if (credential_confirm_answers_.empty()) return fail("credential_entry_native_unavailable");
  bool answer = credential_confirm_answers_.front();
  credential_confirm_answers_.pop_front();
  credential_windows_.push_back(
      ShownCredentialWindow{confirmation.title, confirmation.explanation, confirmation.confirm_label, {}, {}, {}, 0});
  return answer && !(cancelled && cancelled->load(std::memory_order_acquire));
}

Result<std::optional<ChosenAccount>> HeadlessShell::credential_account_choice(const AccountChoice& choice,
                                                                            const CredentialCancel& cancelled) {
  if (!is_main_thread()) return fail("credential_entry_main_thread_required");
  std::lock_guard lock(mutex_);
  if (account_choices_.empty()) return fail("credential_entry_native_unavailable");
  auto answer = std::move(account_choices_.front());
  account_choices_.pop_front();
  credential_windows_.push_back(ShownCredentialWindow{"Google sign-in", {}, {}, {}, {}, {}, choice.labels.size() + 1});
  if (cancelled && cancelled->load(std::memory_order_acquire)) return std::optional<ChosenAccount>{};
  return answer;
}

Status HeadlessShell::credential_reveal(const CredentialReveal& reveal, const CredentialCancel& cancelled) {
  if (!is_main_thread()) return fail("credential_entry_main_thread_required");
  RevealScript script;
  {
    std::lock_guard lock(mutex_);
    if (reveal_scripts_.empty()) return fail("credential_entry_native_unavailable");
    script = std::move(reveal_scripts_.front());
    reveal_scripts_.pop_front();
    credential_windows_.push_back(
        ShownCredentialWindow{reveal.title, reveal.explanation, reveal.done_label, {}, {}, {}, 0});
  }
  auto closing = [&] {
    return (cancelled && cancelled->load(std::memory_order_acquire)) ||
           std::chrono::steady_clock::now() >= reveal.hide_at;
  };
  if (script.seen && !closing()) script.seen(reveal.secret);
  // The same 50 ms tick as a real alert's timer.
  while (script.wait_for_close && !closing()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ok();
}

}  // namespace kelto::shell
