#pragma once

// The headless backend of the shell port: windows are records, web views
// record the scripts run at document start, their navigations and the
// events they receive, the main thread is the thread that starts the shell
// and runs the work posted to it when pumped, dialogs answer what a test
// scripted, and single instance is the real Unix-socket rendezvous. The run
// events, the exit and termination flow, the window registry and calls
// through the real permission table are the shell core's, as in the
// windowing backend; this is only the headless platform side. It is what the
// tests drive and what the desktop runs where there is no display.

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
#include "kelto_platform/shell_core.hpp"

namespace kelto::shell {

class HeadlessWindow;
class HeadlessWebview;

struct EmittedEvent {
  std::string event;
  std::string payload;  // compact JSON
};

class HeadlessShell final : public ShellCore {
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

  // ------------------------------------------------------------ driving (main thread)
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config,
                                                bool with_native_handle = true);
  // Asks the navigation hook; on consent the page starts loading, the
  // admitted init scripts run, and the load finishes on a later pump.
  bool navigate(std::string_view label, std::string_view url);
  void finish_load(std::string_view label);
  void deliver_window_event(std::string_view label, const WindowEvent& event);
  void close_window(std::string_view label);  // close requested, then destroyed
  using ShellCore::reopen;
  void press_shortcut(const Shortcut& shortcut, ShortcutState state);
  void click_menu(std::string_view id);

  // ------------------------------------------------------------ observing
  [[nodiscard]] std::vector<EmittedEvent> events(std::string_view webview_label) const;
  [[nodiscard]] std::vector<std::string> page_scripts(std::string_view webview_label) const;
  [[nodiscard]] std::vector<std::string> window_operations(std::string_view label) const;
  [[nodiscard]] std::vector<json::Value> channel_messages(std::string_view webview_label,
                                                          std::uint32_t id) const;
  [[nodiscard]] std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;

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

  void script_pick_files(ChosenFiles answer);
  void script_save_file(ChosenFile answer);
  void script_confirm(bool answer);
  // Every confirmation asked so far, in order.
  [[nodiscard]] std::vector<ConfirmDialog> confirmations() const;

  // What the person does in the next credential entry window: presses the
  // action button with each pair in turn (a refused pair shows its message,
  // then the next one is typed) and closes the window when none is left.
  // Fields the window pre-filled keep their value whatever is typed.
  struct EntryScript {
    std::vector<TypedDetails> attempts;
  };
  void script_credential_entry(EntryScript script);
  void script_credential_confirm(bool answer);
  // The next account picker's answer: nothing is the person closing it.
  void script_account_choice(std::optional<ChosenAccount> answer);
  // What the person does in the next reveal alert: presses its button at
  // once, or leaves it until its flag or its time closes it. `seen`, when
  // given, is shown the secret while the alert is open.
  struct RevealScript {
    bool wait_for_close = false;
    std::function<void(const SecretString&)> seen;
  };
  void script_credential_reveal(RevealScript script);
  // The credential windows shown so far, in order, without any secret.
  struct ShownCredentialWindow {
    std::string title;
    std::string explanation;
    std::string action_label;  // the confirm button of a confirmation
    std::string first_label;
    std::string second_label;
    std::vector<std::string> refusals;
    std::size_t rows = 0;  // the account picker's rows, the typed address's included
  };
  [[nodiscard]] std::vector<ShownCredentialWindow> credential_windows() const;

  // ------------------------------------------------------------ the port's platform side
  // Monitors are the options' list, which may change while running (a
  // display unplugged).
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors() override;
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor() override;
  void set_monitors(std::vector<Monitor> monitors, std::optional<std::size_t> primary);
  // Dialogs answer what was scripted, in order; nothing scripted: cancelled.
  [[nodiscard]] Result<ChosenFiles> pick_files(const FileDialog& dialog) override;
  [[nodiscard]] Result<ChosenFile> save_file(const FileDialog& dialog) override;
  // A confirmation with nothing scripted is refused ("shell_dialog_unavailable"):
  // no answer stands in for the user's.
  [[nodiscard]] Result<bool> confirm(const ConfirmDialog& dialog) override;
  // Credential windows answer what was scripted; nothing scripted:
  // "credential_entry_native_unavailable", as where no window can be shown.
  // A window whose flag is already set closes at once without an answer.
  [[nodiscard]] Result<std::optional<TypedDetails>> credential_entry(const CredentialEntry& entry,
                                                                     const EntryCheck& check,
                                                                     const CredentialCancel& cancelled) override;
  [[nodiscard]] Result<bool> credential_confirm(const CredentialConfirmation& confirmation,
                                                const CredentialCancel& cancelled) override;
  [[nodiscard]] Result<std::optional<ChosenAccount>> credential_account_choice(
      const AccountChoice& choice, const CredentialCancel& cancelled) override;
  [[nodiscard]] Status credential_reveal(const CredentialReveal& reveal, const CredentialCancel& cancelled) override;

 private:
  // The main thread is whichever started the shell; its loop is a queue.
  [[nodiscard]] bool is_main_thread() const override;
  bool post_to_main(std::function<void()> task) override;
  void end_loop() override;

  // Windows are records made on request; loading a page is navigating.
  Result<WindowSlot> make_window(const WindowConfig& config) override;
  Result<WindowSlot> make_headless_window(const WindowConfig& config, bool with_native_handle);
  void load_page(const WindowSlot& slot, const std::string& url) override;
  void window_gone(const WindowSlot& slot) override;
  [[nodiscard]] std::shared_ptr<HeadlessWebview> find_webview(std::string_view label) const;

  // Pages record what reaches them; the menu is only a model.
  void deliver_event(const Webviews& targets, std::string_view event, const json::Value& payload) override;
  Status show_menu(const MenuBar& menu) override;
  bool serve_platform_command(const ShellCommand& command) override;

  Options options_;

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_thread_;
  bool loop_ended_ = false;
  std::deque<ChosenFiles> pick_answers_;
  std::deque<ChosenFile> save_answers_;
  std::deque<bool> confirm_answers_;
  std::vector<ConfirmDialog> confirmations_;
  std::deque<EntryScript> entry_scripts_;
  std::deque<bool> credential_confirm_answers_;
  std::deque<std::optional<ChosenAccount>> account_choices_;
  std::deque<RevealScript> reveal_scripts_;
  std::vector<ShownCredentialWindow> credential_windows_;
  std::uint32_t next_listener_ = 1;
};

// A window of the headless shell: its state is plain data a test can set.
class HeadlessWindow final : public WindowCore {
 public:
  HeadlessWindow(std::string label, std::size_t monitor, double scale,
                 std::optional<NativeWindowHandle> native);

  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() const override;
  [[nodiscard]] std::optional<NativeWindowHandle> native_handle() const override;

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
  Status change(const WindowChange& change) override;
  [[nodiscard]] Result<bool> flag(WindowFlag flag) const override;
  [[nodiscard]] Result<WindowFrame> frame() const override;
  Status command(std::string op, const std::function<void(State&)>& change);
  void mark_destroyed();

  std::optional<NativeWindowHandle> native_;
  std::weak_ptr<HeadlessShell> shell_;
  mutable std::mutex mutex_;
  State state_;
  std::vector<std::string> operations_;
};

}  // namespace kelto::shell
