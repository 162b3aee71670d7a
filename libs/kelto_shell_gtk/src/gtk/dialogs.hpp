#pragma once

// The shell's file and message dialogs: the platform's file chooser
// (GtkFileChooserNative, which uses the desktop portal where there is one)
// and a message box. Each is shown without a nested main loop and answers
// once through its callback: the choice, nothing when the user cancels, or
// "shell_not_running" when the shell ends while it is open.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::shell::gtk {

enum class MessageKind : std::uint8_t { info, warning, error };

class Dialogs {
 public:
  using Files = ChosenFiles;
  using File = ChosenFile;

  Dialogs() = default;
  Dialogs(const Dialogs&) = delete;
  Dialogs& operator=(const Dialogs&) = delete;
  ~Dialogs();

  // Main thread.
  void open(const FileDialog& spec, GtkWindow* parent, std::function<void(Result<Files>)> done);
  void save(const FileDialog& spec, GtkWindow* parent, std::function<void(Result<File>)> done);
  void message(const std::string& title, const std::string& text, MessageKind kind, GtkWindow* parent,
               std::function<void(Result<bool>)> done);
  // A message box with a cancel and a confirm button: true for the confirm
  // button only.
  void confirm(const ConfirmDialog& spec, GtkWindow* parent, std::function<void(Result<bool>)> done);
  // Main thread: answers every open dialog with "shell_not_running".
  void close_all();

 private:
  // Finishes one dialog: with the response, or aborted.
  using Finish = std::function<void(std::optional<int> response)>;
  void track(gpointer dialog, Finish finish);
  void respond(gpointer dialog, std::optional<int> response);
  static void on_native_response(GtkNativeDialog* dialog, gint response, gpointer self);
  static void on_widget_response(GtkDialog* dialog, gint response, gpointer self);

  std::map<gpointer, Finish> open_;
};

}  // namespace kelto::shell::gtk
