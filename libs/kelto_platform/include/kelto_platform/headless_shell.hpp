#pragma once

// The headless backend of the shell port: windows are records, web views
// record the scripts run at document start, their navigations and the
// events they receive, the main thread is the thread that starts the shell
// and runs the work posted to it when pumped, dialogs answer what a test
// scripted, and single instance is the real Unix-socket rendezvous. Every
// call goes through the real permission table and the application's invoke
// handler. It is what the tests drive and what the desktop runs until a
// windowing backend exists.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelto_platform/shell.hpp"
#include "kelto_platform/single_instance.hpp"

namespace kelto::shell {

class HeadlessWindow;
class HeadlessWebview;

struct EmittedEvent {
  std::string event;
  std::string payload;  // compact JSON
};

class HeadlessShell final : public Shell {
 public:
  struct Options {
    std::vector<Monitor> monitors = {
        Monitor{"headless-0", PhysicalPosition{0, 0}, PhysicalSize{1920, 1080}, 1.0}};
    std::optional<std::size_t> primary_monitor = 0;
    std::filesystem::path resource_dir;  // empty: the resolver fails
    // This launch, as handed to the primary when another instance runs.
    std::vector<std::string> launch_args;
    std::string launch_cwd;
    // Page loads finish on the next pump after they start.
    bool finish_loads = true;
  };

  struct Built {
    std::shared_ptr<HeadlessShell> shell;  // null when forwarded
    bool forwarded = false;                // the launch went to the running instance
  };

  // Applies the configuration in the builder's order; plug-in and state
  // registration happen here, windows are created by start().
  [[nodiscard]] static Result<Built> build(std::shared_ptr<const AppContext> context,
                                           ShellConfig config, Options options);

  HeadlessShell(std::shared_ptr<const AppContext> context, ShellConfig config, Options options);
  ~HeadlessShell() override;

  // ------------------------------------------------------------ the loop
  // Makes the calling thread the main thread, creates the configured
  // windows, runs the set-up hook and delivers the ready event.
  void start(RunEventHandler handler);
  // start(), then serves posted work until the application exits; returns
  // the exit code.
  int run(RunEventHandler handler);
  // Runs the work posted so far (main thread only); returns how many.
  std::size_t pump();
  // Pumps until `done` holds or the time is up.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  [[nodiscard]] bool exited() const;
  [[nodiscard]] std::optional<int> exit_code() const;
  [[nodiscard]] bool restart_requested() const;

  // ------------------------------------------------------------ driving (main thread)
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config,
                                                bool with_native_handle = true);
  // Asks the navigation hook; on consent the page starts loading, the
  // admitted init scripts run, and the load finishes on a later pump.
  bool navigate(std::string_view label, std::string_view url);
  void finish_load(std::string_view label);
  void deliver_window_event(std::string_view label, const WindowEvent& event);
  void close_window(std::string_view label);  // close requested, then destroyed
  void reopen();
  void press_shortcut(const Shortcut& shortcut, ShortcutState state);
  void click_menu(std::string_view id);
  TerminationReply ask_termination();

  // ------------------------------------------------------------ observing
  [[nodiscard]] std::optional<MenuBar> menu() const;
  [[nodiscard]] std::vector<EmittedEvent> events(std::string_view webview_label) const;
  [[nodiscard]] std::vector<std::string> page_scripts(std::string_view webview_label) const;
  [[nodiscard]] std::vector<std::string> window_operations(std::string_view label) const;
  [[nodiscard]] std::vector<json::Value> channel_messages(std::string_view webview_label,
                                                          std::uint32_t id) const;
  [[nodiscard]] std::vector<bool> termination_replies() const;
  [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> updaters() const;
  [[nodiscard]] std::shared_ptr<HeadlessWindow> headless_window(std::string_view label);

  // ------------------------------------------------------------ calls
  struct Answer {
    bool ok = false;
    bool raw = false;
    std::string body;  // JSON text, or the raw bytes
  };
  class PendingCall {
   public:
    [[nodiscard]] std::optional<Answer> wait(std::chrono::milliseconds timeout) const;
    [[nodiscard]] std::optional<Answer> answer() const;

   private:
    friend class HeadlessShell;
    friend class HeadlessResponder;
    mutable std::mutex mutex_;
    mutable std::condition_variable ready_;
    std::optional<Answer> answer_;
  };
  // A call from the page in the web view `label` whose address is
  // `page_url`, as the invoke bridge delivers it.
  std::shared_ptr<PendingCall> invoke(std::string_view label, std::string_view page_url,
                                      std::string_view command,
                                      std::variant<json::Value, RawBody> payload,
                                      std::map<std::string, std::string, std::less<>> headers = {});
  // A request of a web view to one of the shell's schemes.
  AssetResponse fetch(std::string_view url, std::string_view webview_label = "main");

  void script_pick_files(std::optional<std::vector<std::filesystem::path>> answer);
  void script_save_file(std::optional<std::filesystem::path> answer);

  // ------------------------------------------------------------ the port
  [[nodiscard]] const AppContext& context() const override { return *context_; }
  [[nodiscard]] ManagedStates& states() override { return states_; }
  [[nodiscard]] tasks::TaskRuntime& tasks() override { return *tasks_; }
  [[nodiscard]] std::shared_ptr<Window> window(std::string_view label) override;
  [[nodiscard]] std::vector<std::shared_ptr<Webview>> webviews() override;
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors() override;
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() override;
  Status emit_to(std::string_view label, std::string_view event,
                 const json::Value& payload) override;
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

  // Options of a monitor list change while running (a display unplugged).
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);

 private:
  friend class HeadlessWindow;
  void post(std::function<void()> task);
  void deliver_run_event(RunEvent& event);
  void request_exit(int code, bool restart);
  std::shared_ptr<HeadlessWebview> find_webview(std::string_view label) const;
  bool plugin_call(const std::shared_ptr<HeadlessWebview>& webview, std::string_view key,
                   const std::variant<json::Value, RawBody>& payload, Responder& responder);
  void destroy_window(std::string_view label);

  std::shared_ptr<const AppContext> context_;
  ShellConfig config_;
  Options options_;
  ManagedStates states_;
  std::unique_ptr<tasks::TaskRuntime> tasks_;
  std::unique_ptr<single_instance::Primary> instance_;
  RunEventHandler run_handler_;

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_thread_;
  bool running_ = false;
  bool exited_ = false;
  bool restart_ = false;
  std::optional<int> exit_code_;
  std::vector<std::shared_ptr<HeadlessWindow>> windows_;
  std::vector<std::shared_ptr<HeadlessWebview>> webviews_;
  std::optional<MenuBar> menu_;
  std::function<TerminationReply()> termination_hook_;
  std::vector<bool> termination_replies_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> pick_answers_;
  std::deque<std::optional<std::filesystem::path>> save_answers_;
  std::vector<std::pair<std::string, std::optional<std::string>>> updaters_;
  std::uint32_t next_listener_ = 1;
};

// A window of the headless shell: its state is plain data a test can set.
class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(std::string label, std::size_t monitor, double scale,
                 std::optional<NativeWindowHandle> native);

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

  struct State {
    bool visible = true;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    bool destroyed = false;
    bool fail_queries = false;   // every query fails
    bool fail_commands = false;  // every command fails
    double scale = 1.0;
    PhysicalSize inner{800, 600};
    PhysicalPosition outer{0, 0};
    std::optional<LogicalSize> min_inner;
    std::optional<std::size_t> monitor;  // index into the shell's monitors
    std::string title;
  };
  [[nodiscard]] State state() const;
  void set_state(const State& state);
  [[nodiscard]] std::vector<std::string> operations() const;

 private:
  friend class HeadlessShell;
  Status command(std::string op, const std::function<void(State&)>& change);
  std::vector<std::function<void()>> take_destroy_listeners();

  std::string label_;
  std::optional<NativeWindowHandle> native_;
  std::weak_ptr<HeadlessShell> shell_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> operations_;
  std::vector<std::function<void()>> destroy_listeners_;
};

}  // namespace kelto::shell
