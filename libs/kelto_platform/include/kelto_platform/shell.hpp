#pragma once

// The web-view application shell, as the desktop uses it: windows with one
// web view each, the invoke bridge (every call checked against the command
// permission table before the application's handler sees it), events to
// pages, the application menu, dialogs, run events, the main-thread executor,
// the async task runtime and the managed states handed to commands by type.
//
// The port is narrow on purpose: a toolkit backend (GTK with WebKitGTK) and
// the headless backend that the tests drive implement the same interface.
// Nothing here names a toolkit type.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/credential_windows.hpp"
#include "kelto_platform/shell_acl.hpp"
#include "kelto_platform/shell_assets.hpp"
#include "kelto_platform/shell_context.hpp"
#include "kelto_platform/task_runtime.hpp"

namespace kelto::shell {

// ------------------------------------------------------------------ geometry

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition work_area_position;
  PhysicalSize work_area_size;
  double scale_factor = 1.0;
};

// ------------------------------------------------------------------ events

enum class WindowEventKind : std::uint8_t {
  resized,
  moved,
  close_requested,
  destroyed,
  focused,
  scale_factor_changed,
  theme_changed,
  drag_enter,
  drag_over,
  drag_drop,
  drag_leave,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::moved;
  std::vector<std::filesystem::path> paths;  // for the drag events
};

enum class PageLoad : std::uint8_t { started, finished };

enum class RunEventKind : std::uint8_t { ready, exit_requested, exit, reopen };

class RunEvent {
 public:
  RunEvent(RunEventKind kind, std::optional<int> exit_code, bool has_visible_windows)
      : kind_(kind), exit_code_(exit_code), has_visible_windows_(has_visible_windows) {}
  [[nodiscard]] RunEventKind kind() const { return kind_; }
  // For an exit request: the code it asks for (absent for a plain request,
  // such as the last window closing).
  [[nodiscard]] std::optional<int> exit_code() const { return exit_code_; }
  // For a re-open: whether any window is visible.
  [[nodiscard]] bool has_visible_windows() const { return has_visible_windows_; }
  // For an exit request: keep running.
  void prevent_exit() { prevented_ = true; }
  [[nodiscard]] bool exit_prevented() const { return prevented_; }

 private:
  RunEventKind kind_;
  std::optional<int> exit_code_;
  bool has_visible_windows_;
  bool prevented_ = false;
};

// ------------------------------------------------------------------ menu

enum class PredefinedItem : std::uint8_t {
  about,
  services,
  hide,
  hide_others,
  show_all,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  maximize,
  fullscreen,
};

struct MenuItem {
  enum class Kind : std::uint8_t { normal, separator, predefined };
  Kind kind = Kind::normal;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // "CmdOrCtrl+Q"
  PredefinedItem predefined = PredefinedItem::about;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  friend bool operator==(const Submenu&, const Submenu&) = default;
};

// The items that carry nothing of the application's own.
[[nodiscard]] inline MenuItem separator_item() {
  MenuItem item;
  item.kind = MenuItem::Kind::separator;
  return item;
}
[[nodiscard]] inline MenuItem predefined_item(PredefinedItem predefined) {
  MenuItem item;
  item.kind = MenuItem::Kind::predefined;
  item.predefined = predefined;
  return item;
}

struct MenuBar {
  std::vector<Submenu> submenus;
  friend bool operator==(const MenuBar&, const MenuBar&) = default;
};

struct MenuEvent {
  std::string id;
};

// ------------------------------------------------------------------ dialogs

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// What the user chose in a file dialog; nothing when they cancelled.
using ChosenFiles = std::optional<std::vector<std::filesystem::path>>;
using ChosenFile = std::optional<std::filesystem::path>;

struct FileDialog {
  std::string title;
  std::optional<std::string> file_name;
  std::vector<DialogFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::string> parent_label;
};

// A question with two answers, asked in a blocking native message box: the
// confirm button answers true; the cancel button, closing the box or any
// other answer false.
struct ConfirmDialog {
  enum class Level : std::uint8_t { informational, warning };
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
  Level level = Level::informational;
};

// ------------------------------------------------------------------ windows

// Identifies the native window behind a shell window, for features that
// attach native views to it. Absent where the backend has none.
struct NativeWindowHandle {
  std::uintptr_t view = 0;
  std::uintptr_t window = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status minimize() = 0;
  virtual Status maximize() = 0;

  [[nodiscard]] virtual Result<bool> is_minimized() const = 0;
  [[nodiscard]] virtual Result<bool> is_maximized() const = 0;
  [[nodiscard]] virtual Result<bool> is_fullscreen() const = 0;
  [[nodiscard]] virtual Result<bool> is_visible() const = 0;
  [[nodiscard]] virtual Result<double> scale_factor() const = 0;
  [[nodiscard]] virtual Result<PhysicalSize> inner_size() const = 0;
  [[nodiscard]] virtual Result<PhysicalPosition> outer_position() const = 0;
  [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor() const = 0;

  virtual Status set_min_inner_size(LogicalSize size) = 0;
  virtual Status set_inner_size(LogicalSize size) = 0;
  virtual Status set_outer_position(LogicalPosition position) = 0;

  [[nodiscard]] virtual std::optional<NativeWindowHandle> native_handle() const = 0;
  // Runs once when the window is destroyed, on the main thread.
  virtual void on_destroyed(std::function<void()> listener) = 0;
};

// A channel through which a command streams messages to the calling page
// during the call.
class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual Status send(const json::Value& message) = 0;
};

class Webview {
 public:
  virtual ~Webview() = default;
  [[nodiscard]] virtual const std::string& label() const = 0;
  // The window whose own web view this is; null for a web view that is not
  // the own web view of a window.
  [[nodiscard]] virtual std::shared_ptr<Window> window() const = 0;
  [[nodiscard]] virtual std::string url() const = 0;
  [[nodiscard]] virtual std::shared_ptr<EventChannel> channel(std::uint32_t id) = 0;
};

// ------------------------------------------------------------------ invoke
//
// The page reaches the bridge with a POST to "ipc://localhost/<command>"
// ("http://ipc.localhost/<command>" where custom schemes are not used): a
// JSON object of named arguments, or raw bytes (content type
// "application/octet-stream") with the call's headers. The answer is 200
// with a JSON value (or the raw bytes of a raw response), or 400 with a JSON
// error value. An event channel is passed as the argument
// {"kelto_channel": <u32>} and its messages reach the page as events of that
// channel.

struct RawBody {
  std::string bytes;
};

// One admitted call. The responder answers it once: later answers are
// ignored.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_text) = 0;   // success with a JSON value
  virtual void resolve_bytes(std::string bytes) = 0;  // success with raw bytes
  virtual void reject(std::string json_text) = 0;    // rejection with a JSON value
};

struct Call {
  std::string command;
  std::variant<json::Value, RawBody> payload;
  std::map<std::string, std::string, std::less<>> headers;
  std::shared_ptr<Webview> webview;
  std::vector<ResolvedEntry> acl_entries;
  std::shared_ptr<Responder> responder;
};

class Shell;
// Returns whether the call names one of the application's commands; the
// shell answers the others as unknown.
using InvokeHandler = std::function<bool(Shell&, Call&)>;

// ------------------------------------------------------------------ states

// Objects registered once and handed to commands and handlers by type.
class ManagedStates {
 public:
  // False (and nothing changes) when a state of that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

// ------------------------------------------------------------------ configuration

struct Shortcut {
  std::string accelerator;
};
enum class ShortcutState : std::uint8_t { pressed, released };

struct SchemeRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string, std::less<>> headers;
  std::string body;
  std::string webview_label;
};
using SchemeHandler = std::function<AssetResponse(Shell&, const SchemeRequest&)>;

// A script run in a web view before the page's own scripts, in the web views
// and pages that `applies` admits.
struct InitScript {
  std::string source;
  std::function<bool(std::string_view webview_label, std::string_view page_url)> applies;
};

struct SingleInstanceConfig {
  std::filesystem::path directory;  // private folder for the rendezvous socket
  std::function<void(Shell&, std::vector<std::string> args, std::string cwd)> on_second_launch;
};

// What the application configures before the shell is built, in the order
// the builder applies it.
struct ShellConfig {
  std::optional<SingleInstanceConfig> single_instance;
  bool dialogs = true;
  std::vector<std::string> deep_link_schemes;
  std::function<void(Shell&, const Shortcut&, ShortcutState)> global_shortcut;
  std::map<std::string, SchemeHandler, std::less<>> uri_schemes;
  std::function<Result<MenuBar>(Shell&)> menu;
  std::function<void(Shell&, const MenuEvent&)> menu_event;
  bool opener_opens_links = false;
  std::function<bool(Shell&, Webview&, std::string_view url)> navigation;
  std::function<void(Shell&, Window&)> window_ready;
  std::vector<InitScript> init_scripts;
  std::function<void(Shell&, Webview&, PageLoad)> page_load;
  std::function<void(Shell&, Window&, const WindowEvent&)> window_event;
  InvokeHandler invoke;
  std::function<void(ManagedStates&)> states;
  std::function<void(Shell&)> setup;
  tasks::TaskRuntime::Options task_runtime;
};

using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

// ------------------------------------------------------------------ the shell

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  virtual ~Shell() = default;

  [[nodiscard]] virtual const AppContext& context() const = 0;
  [[nodiscard]] virtual ManagedStates& states() = 0;
  [[nodiscard]] virtual tasks::TaskRuntime& tasks() = 0;

  [[nodiscard]] virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  [[nodiscard]] virtual std::vector<std::shared_ptr<Webview>> webviews() = 0;
  [[nodiscard]] virtual Result<std::vector<Monitor>> available_monitors() = 0;
  [[nodiscard]] virtual Result<std::optional<Monitor>> primary_monitor() = 0;

  virtual Status emit_to(std::string_view label, std::string_view event,
                         const json::Value& payload) = 0;
  virtual Status emit_all(std::string_view event, const json::Value& payload) = 0;

  // Asks the event loop to exit with the code: the exit request and then
  // the exit reach the run-event handler.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // Posts work to the main thread; fails with "shell_not_running" once the
  // loop has ended.
  virtual Status run_on_main_thread(std::function<void()> task) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;

  virtual Status set_menu(const MenuBar& menu) = 0;

  // Blocking: call from the blocking pool. Nothing when the user cancels.
  [[nodiscard]] virtual Result<ChosenFiles> pick_files(const FileDialog& dialog) = 0;
  [[nodiscard]] virtual Result<ChosenFile> save_file(const FileDialog& dialog) = 0;
  // Blocking, off the main thread: the user's answer, or a reason when no
  // dialog can be shown.
  [[nodiscard]] virtual Result<bool> confirm(const ConfirmDialog& dialog) = 0;
  // The credential windows: modal, on the main thread only
  // ("credential_entry_main_thread_required" elsewhere, before anything is
  // shown). The entry answers the accepted details, or nothing when it was
  // cancelled, closed by its flag or timed out; the confirmation answers
  // true only for its confirm button.
  [[nodiscard]] virtual Result<std::optional<TypedDetails>> credential_entry(const CredentialEntry& entry,
                                                                             const EntryCheck& check,
                                                                             const CredentialCancel& cancelled) = 0;
  [[nodiscard]] virtual Result<bool> credential_confirm(const CredentialConfirmation& confirmation,
                                                        const CredentialCancel& cancelled) = 0;
  // The Google account picker: nothing when it was cancelled, closed or
  // timed out, or when an accept came too late.
  [[nodiscard]] virtual Result<std::optional<ChosenAccount>> credential_account_choice(
      const AccountChoice& choice, const CredentialCancel& cancelled) = 0;
  // The reveal alert: returns once it is closed by its button, its flag or
  // its time; what it showed is emptied on every way out.
  [[nodiscard]] virtual Status credential_reveal(const CredentialReveal& reveal,
                                                 const CredentialCancel& cancelled) = 0;

  // The system's question whether the application may terminate (log-out,
  // the Dock's Quit). The hook answers now, later or cancel; after "later"
  // the application owes one reply. Attaching twice fails with
  // "termination_hook_unavailable".
  enum class TerminationReply : std::uint8_t { cancel = 0, now = 1, later = 2 };
  virtual Status attach_termination_hook(std::function<TerminationReply()> hook) = 0;
  virtual void reply_to_termination(bool terminate) = 0;

  [[nodiscard]] virtual Result<std::filesystem::path> resource_dir() = 0;

  // The updater plug-in, added once the loop runs.
  virtual Status add_updater(std::string_view public_key,
                             std::optional<std::string_view> target) = 0;
};

}  // namespace kelto::shell
