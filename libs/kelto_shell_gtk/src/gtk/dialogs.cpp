#include "gtk/dialogs.hpp"

#include <utility>

namespace kelto::shell::gtk {

namespace {

void add_filters(GtkFileChooser* chooser, const std::vector<DialogFilter>& filters) {
  for (const auto& filter : filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& extension : filter.extensions) {
      std::string pattern = extension == "*" ? "*" : "*." + extension;
      gtk_file_filter_add_pattern(f, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // the chooser takes the floating reference
  }
}

std::vector<std::filesystem::path> chosen_files(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* it = names; it != nullptr; it = it->next) {
    paths.emplace_back(static_cast<const char*>(it->data));
  }
  g_slist_free_full(names, g_free);
  return paths;
}

GtkFileChooserNative* chooser_for(const FileDialog& spec, GtkWindow* parent, GtkFileChooserAction action,
                                  const char* accept) {
  const char* title = spec.title.empty() ? nullptr : spec.title.c_str();
  return gtk_file_chooser_native_new(title, parent, action, accept, "_Cancel");
}

}  // namespace

Dialogs::~Dialogs() {
  // Whoever owns the dialogs closes them on the main thread first; this
  // only keeps a forgotten one from answering into freed memory.
  for (auto& [dialog, finish] : open_) g_signal_handlers_disconnect_by_data(dialog, this);
}

void Dialogs::track(gpointer dialog, Finish finish) { open_.emplace(dialog, std::move(finish)); }

void Dialogs::respond(gpointer dialog, std::optional<int> response) {
  auto it = open_.find(dialog);
  if (it == open_.end()) return;
  Finish finish = std::move(it->second);
  open_.erase(it);
  g_signal_handlers_disconnect_by_data(dialog, this);
  finish(response);
}

void Dialogs::on_native_response(GtkNativeDialog* dialog, gint response, gpointer self) {
  static_cast<Dialogs*>(self)->respond(dialog, response);
}

void Dialogs::on_widget_response(GtkDialog* dialog, gint response, gpointer self) {
  static_cast<Dialogs*>(self)->respond(dialog, response);
}

void Dialogs::open(const FileDialog& spec, GtkWindow* parent, std::function<void(Result<Files>)> done) {
  GtkFileChooserAction action =
      spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* native = chooser_for(spec, parent, action, "_Open");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, spec.multiple);
  if (!spec.directory) add_filters(chooser, spec.filters);
  track(native, [native, chooser, done = std::move(done)](std::optional<int> response) {
    if (!response) {
      done(fail("shell_not_running"));
    } else if (*response == GTK_RESPONSE_ACCEPT) {
      done(Files(chosen_files(chooser)));
    } else {
      done(Files{});
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  });
  g_signal_connect(native, "response", G_CALLBACK(&Dialogs::on_native_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Dialogs::save(const FileDialog& spec, GtkWindow* parent, std::function<void(Result<File>)> done) {
  GtkFileChooserNative* native = chooser_for(spec, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (spec.file_name) gtk_file_chooser_set_current_name(chooser, spec.file_name->c_str());
  add_filters(chooser, spec.filters);
  track(native, [native, chooser, done = std::move(done)](std::optional<int> response) {
    if (!response) {
      done(fail("shell_not_running"));
    } else if (*response == GTK_RESPONSE_ACCEPT) {
      auto files = chosen_files(chooser);
      done(files.empty() ? File{} : File(files.front()));
    } else {
      done(File{});
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(native));
    g_object_unref(native);
  });
  g_signal_connect(native, "response", G_CALLBACK(&Dialogs::on_native_response), this);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void Dialogs::message(const std::string& title, const std::string& text, MessageKind kind,
                      GtkWindow* parent, std::function<void(Result<bool>)> done) {
  GtkMessageType type = kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                        : kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                       : GTK_MESSAGE_INFO;
  // The text goes in as a plain argument, never as a format string.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK,
                                             "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  track(dialog, [dialog, done = std::move(done)](std::optional<int> response) {
    if (!response) {
      done(fail("shell_not_running"));
    } else {
      done(*response == GTK_RESPONSE_OK);
    }
    gtk_widget_destroy(dialog);
  });
  g_signal_connect(dialog, "response", G_CALLBACK(&Dialogs::on_widget_response), this);
  gtk_widget_show(dialog);
}

void Dialogs::confirm(const ConfirmDialog& spec, GtkWindow* parent, std::function<void(Result<bool>)> done) {
  GtkMessageType type =
      spec.level == ConfirmDialog::Level::warning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", spec.message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), spec.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), spec.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
  track(dialog, [dialog, done = std::move(done)](std::optional<int> response) {
    if (!response) {
      done(fail("shell_not_running"));
    } else {
      // A plain OK counts as the confirm button.
      done(*response == GTK_RESPONSE_ACCEPT || *response == GTK_RESPONSE_OK);
    }
    gtk_widget_destroy(dialog);
  });
  g_signal_connect(dialog, "response", G_CALLBACK(&Dialogs::on_widget_response), this);
  gtk_widget_show(dialog);
}

void Dialogs::close_all() {
  while (!open_.empty()) respond(open_.begin()->first, std::nullopt);
}

}  // namespace kelto::shell::gtk
