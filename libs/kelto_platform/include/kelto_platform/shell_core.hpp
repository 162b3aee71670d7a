#pragma once

// What every backend of the shell port does the same way, written once: the
// run events and their order, the exit request with its code and the chance
// to prevent it, the termination question and its reply, the window
// registry (including the exit request when the last window goes), calls
// from pages through the permission table to the shell's own commands or
// the application's handler, events to pages, the menu model, managed
// states, the task runtime, single instance and the asset scheme.
//
// A backend derives from ShellCore and fills in only its platform calls:
// making a window with its web view, loading a page, handing an event to
// pages, posting to its main thread and ending its loop, monitors, dialogs,
// and the shell commands that need its toolkit. Its windows derive from
// WindowCore, which serves the port's window calls from three platform
// calls. Nothing here names a toolkit type.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"
#include "kelto_platform/single_instance.hpp"

namespace kelto::shell {

// ------------------------------------------------------------------ windows

// A change the port asks of a window. The last three carry a size (x is the
// width, y the height) or a position, in logical pixels.
struct WindowChange {
  enum class Kind : std::uint8_t {
    show,
    hide,
    unminimize,
    focus,
    minimize,
    maximize,
    min_inner_size,
    inner_size,
    outer_position,
  };
  Kind kind = Kind::show;
  double x = 0;
  double y = 0;
};

enum class WindowFlag : std::uint8_t { visible, minimized, maximized, fullscreen };

// Where a window stands, in physical pixels, and its scale.
struct WindowFrame {
  double scale = 1.0;
  PhysicalSize inner;
  PhysicalPosition outer;
};

// The port's window served from a backend's platform calls; the backend
// adds only the monitor and the native handle.
class WindowCore : public Window {
 public:
  explicit WindowCore(std::string label) : label_(std::move(label)) {}

  [[nodiscard]] const std::string& label() const final { return label_; }
  Status show() final { return change({WindowChange::Kind::show}); }
  Status hide() final { return change({WindowChange::Kind::hide}); }
  Status unminimize() final { return change({WindowChange::Kind::unminimize}); }
  Status set_focus() final { return change({WindowChange::Kind::focus}); }
  Status minimize() final { return change({WindowChange::Kind::minimize}); }
  Status maximize() final { return change({WindowChange::Kind::maximize}); }
  [[nodiscard]] Result<bool> is_minimized() const final { return flag(WindowFlag::minimized); }
  [[nodiscard]] Result<bool> is_maximized() const final { return flag(WindowFlag::maximized); }
  [[nodiscard]] Result<bool> is_fullscreen() const final { return flag(WindowFlag::fullscreen); }
  [[nodiscard]] Result<bool> is_visible() const final { return flag(WindowFlag::visible); }
  [[nodiscard]] Result<double> scale_factor() const final;
  [[nodiscard]] Result<PhysicalSize> inner_size() const final;
  [[nodiscard]] Result<PhysicalPosition> outer_position() const final;
  Status set_min_inner_size(LogicalSize size) final {
    return change({WindowChange::Kind::min_inner_size, size.width, size.height});
  }
  Status set_inner_size(LogicalSize size) final {
    return change({WindowChange::Kind::inner_size, size.width, size.height});
  }
  Status set_outer_position(LogicalPosition position) final {
    return change({WindowChange::Kind::outer_position, position.x, position.y});
  }
  void on_destroyed(std::function<void()> listener) final;

 protected:
  // "shell_window_unavailable" once the window is gone.
  virtual Status change(const WindowChange& change) = 0;
  [[nodiscard]] virtual Result<bool> flag(WindowFlag flag) const = 0;
  [[nodiscard]] virtual Result<WindowFrame> frame() const = 0;

 private:
  friend class ShellCore;
  std::vector<std::function<void()>> take_destroy_listeners();

  std::string label_;
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> destroy_listeners_;
};

// One open window and its own web view.
struct WindowSlot {
  std::shared_ptr<WindowCore> window;
  std::shared_ptr<Webview> webview;
};

// The named arguments of a call, when it has a JSON object.
struct CallArgs {
  const json::Value* value = nullptr;
  [[nodiscard]] const json::Value* find(std::string_view name) const {
    return value != nullptr && value->is_object() ? value->find(name) : nullptr;
  }
  [[nodiscard]] std::optional<std::string> text(std::string_view name) const {
    const auto* v = find(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  [[nodiscard]] bool flag(std::string_view name) const {
    const auto* v = find(name);
    return v != nullptr && v->is_bool() && v->as_bool();
  }
};

// A shell command ("plugin:...") that the permission table admitted.
struct ShellCommand {
  std::shared_ptr<Webview> webview;  // the calling page's
  std::string_view key;
  CallArgs args;
  std::shared_ptr<Responder> responder;
};

using Webviews = std::vector<std::shared_ptr<Webview>>;

// ------------------------------------------------------------------ the shell

class ShellCore : public Shell {
 public:
  ~ShellCore() override;

  // ------------------------------------------------------------ the port
  [[nodiscard]] const AppContext& context() const final { return *context_; }
  [[nodiscard]] ManagedStates& states() final { return states_; }
  [[nodiscard]] tasks::TaskRuntime& tasks() final { return *tasks_; }
  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) final;
  [[nodiscard]] Webviews webviews() final;
  Status emit_to(std::string_view label, std::string_view event, const json::Value& payload) final;
  Status emit_all(std::string_view event, const json::Value& payload) final;
  void exit(int code) final;
  void restart() final;
  // Fails with "shell_not_running" once the loop has ended.
  Status run_on_main_thread(std::function<void()> task) final;
  [[nodiscard]] bool on_main_thread() const final;
  Status set_menu(const MenuBar& menu) final;
  Status attach_termination_hook(std::function<TerminationReply()> hook) final;
  void reply_to_termination(bool terminate) final;
  [[nodiscard]] Result<std::filesystem::path> resource_dir() final;
  Status add_updater(std::string_view public_key, std::optional<std::string_view> target) final;

  // ------------------------------------------------------------ the state
  [[nodiscard]] bool exited() const;
  [[nodiscard]] std::optional<int> exit_code() const;
  [[nodiscard]] bool restart_requested() const;
  [[nodiscard]] std::optional<MenuBar> menu() const;
  [[nodiscard]] std::vector<bool> termination_replies() const;
  [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> updaters() const;
  // The system's termination question: the attached hook's answer, "now"
  // when none is attached.
  TerminationReply ask_termination();

 protected:
  // This launch: its arguments and folder as handed to the primary when
  // another instance runs, and the folder resource_dir() answers (empty:
  // the resolver fails).
  struct Launch {
    std::vector<std::string> args;
    std::string cwd;
    std::filesystem::path resource_dir;
  };
  using TaskFactory =
      std::function<std::unique_ptr<tasks::TaskRuntime>(const tasks::TaskRuntime::Options&)>;

  // `backend` names the backend in the refusal of a shell command it does
  // not serve.
  ShellCore(std::string_view backend, std::shared_ptr<const AppContext> context, ShellConfig config,
            Launch launch);

  // Checks the permission table, then applies the configuration in the
  // builder's order: single instance, the task runtime, managed states,
  // the menu. Answers false when the launch went to the running instance.
  [[nodiscard]] Result<bool> configure(const TaskFactory& make_tasks);
  // Stops single instance and the task runtime, which call into the shell
  // from their own threads: the first thing a backend's destructor does.
  void stop_services();
  [[nodiscard]] const ShellConfig& config() const { return config_; }

  // ------------------------------------------------------------ the loop (main thread)
  // Creates the configured windows, runs the set-up hook and delivers the
  // ready event.
  void start_run(RunEventHandler handler);
  void end_run();
  // The exit request, then (unless prevented) the exit; the loop ends with
  // the code (0 when the request has none).
  void request_exit(std::optional<int> code, bool restart);
  void reopen();

  // ------------------------------------------------------------ windows and pages (main thread)
  // Fails with "shell_window_exists" when the label is taken; `make` builds
  // the window. Then the window-ready hook runs and the configured page
  // loads. Main thread only.
  Result<std::shared_ptr<Window>> open_window(const WindowConfig& config,
                                              const std::function<Result<WindowSlot>()>& make);
  [[nodiscard]] std::optional<WindowSlot> find_slot(std::string_view label) const;
  [[nodiscard]] std::vector<WindowSlot> slots() const;
  // Empties the registry, for a backend tearing its windows down.
  [[nodiscard]] std::vector<WindowSlot> take_slots();
  // The destroyed event, then the window leaves the registry and its
  // listeners run; the last window going asks the loop to exit. False for a
  // window the registry does not hold.
  bool window_destroyed(std::string_view label);
  void window_event(Window& window, const WindowEvent& event);
  [[nodiscard]] bool navigation_allowed(Webview& webview, std::string_view url);
  // The document-start scripts that a page at `url` in the web view gets.
  [[nodiscard]] std::vector<std::string> init_scripts_for(std::string_view webview_label,
                                                          std::string_view url) const;
  void page_load(Webview& webview, PageLoad load);
  void menu_event(std::string id);

  // ------------------------------------------------------------ calls and schemes
  // A call from the page at `page_url` in `webview`: the permission table,
  // then the shell's own commands ("plugin:...") or the application's
  // handler; an unknown command is refused.
  void route_call(const std::shared_ptr<Webview>& webview, std::string_view page_url,
                  std::string command, std::variant<json::Value, RawBody> payload,
                  std::map<std::string, std::string, std::less<>> headers,
                  const std::shared_ptr<Responder>& responder);
  [[nodiscard]] AssetResponse serve_app_asset(std::string_view url) const;
  // Null when the application registered no handler for the scheme.
  [[nodiscard]] const SchemeHandler* scheme_handler(std::string_view scheme) const;

  // ------------------------------------------------------------ platform calls
  [[nodiscard]] virtual bool is_main_thread() const = 0;
  // Queues work for the main loop; false once the loop takes no more.
  virtual bool post_to_main(std::function<void()> task) = 0;
  // Ends the loop; any thread. The exit state is already set.
  virtual void end_loop() = 0;
  virtual Result<WindowSlot> make_window(const WindowConfig& config) = 0;
  virtual void load_page(const WindowSlot& slot, const std::string& url) = 0;
  // The window is gone: it answers "shell_window_unavailable" from now on
  // and its web view belongs to no window.
  virtual void window_gone(const WindowSlot& slot) = 0;
  virtual void deliver_event(const Webviews& targets, std::string_view event,
                             const json::Value& payload) = 0;
  // The menu bar of the open windows, after the model changed.
  virtual Status show_menu(const MenuBar& menu) = 0;
  // A shell command that needs the toolkit; false when the backend does not
  // serve it.
  virtual bool serve_platform_command(const ShellCommand& command) = 0;

 private:
  void deliver_run_event(RunEvent& event);
  [[nodiscard]] bool any_window_visible();
  void serve_shell_command(const ShellCommand& command);

  std::string backend_;
  std::shared_ptr<const AppContext> context_;
  ShellConfig config_;
  Launch launch_;
  ManagedStates states_;
  std::unique_ptr<tasks::TaskRuntime> tasks_;
  std::unique_ptr<single_instance::Primary> instance_;

  mutable std::mutex mutex_;
  RunEventHandler run_handler_;
  bool running_ = false;
  bool exited_ = false;
  bool restart_ = false;
  std::optional<int> exit_code_;
  std::vector<WindowSlot> slots_;
  std::optional<MenuBar> menu_;
  std::function<TerminationReply()> termination_hook_;
  std::vector<bool> termination_replies_;
  std::vector<std::pair<std::string, std::optional<std::string>>> updaters_;
};

}  // namespace kelto::shell
