#include "gtk/credential_windows.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "gtk/drawn_text.hpp"

namespace kelto::shell::gtk {

namespace {

// The responses a credential window answers with; anything else (the
// timer's abort, the window manager closing it) is no answer.
constexpr gint kAction = 1000;
constexpr gint kCancel = 1001;
constexpr gint kConfirm = 1002;
constexpr guint kTickMs = 50;

// Ends the window's modal run at the first tick after the flag is set or
// the time is up.
class CancellationTimer {
 public:
  CancellationTimer(GtkDialog* dialog, CredentialCancel cancelled, std::chrono::milliseconds close_after)
      : CancellationTimer(dialog, std::move(cancelled), std::chrono::steady_clock::now() + close_after) {}
  CancellationTimer(GtkDialog* dialog, CredentialCancel cancelled, std::chrono::steady_clock::time_point deadline,
                    std::function<void()> on_close = {})
      : dialog_(dialog),
        cancelled_(std::move(cancelled)),
        deadline_(deadline),
        on_close_(std::move(on_close)),
        source_(g_timeout_add(kTickMs, &CancellationTimer::tick, this)) {}
  CancellationTimer(const CancellationTimer&) = delete;
  CancellationTimer& operator=(const CancellationTimer&) = delete;
  ~CancellationTimer() { g_source_remove(source_); }

 private:
  static gboolean tick(gpointer self) {
    auto* timer = static_cast<CancellationTimer*>(self);
    bool flagged = timer->cancelled_ && timer->cancelled_->load(std::memory_order_acquire);
    if (flagged || std::chrono::steady_clock::now() >= timer->deadline_) {
      if (timer->on_close_) timer->on_close_();
      gtk_dialog_response(timer->dialog_, GTK_RESPONSE_NONE);
    }
    return G_SOURCE_CONTINUE;
  }

  GtkDialog* dialog_;
  CredentialCancel cancelled_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void()> on_close_;
  guint source_;
};

// The alert: the title as its primary text, the explanation below it.
// Kept alive by this owner until the window is destroyed.
class Alert {
 public:
  Alert(GtkWindow* parent, const std::string& title, const std::string& explanation)
      : widget_(gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                       title.c_str())) {
    g_object_ref_sink(widget_);
    gtk_window_set_title(GTK_WINDOW(widget_), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(widget_), TRUE);
    set_explanation(explanation);
  }
  Alert(const Alert&) = delete;
  Alert& operator=(const Alert&) = delete;
  ~Alert() {
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }

  [[nodiscard]] GtkDialog* dialog() const { return GTK_DIALOG(widget_); }
  void set_explanation(const std::string& text) {
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget_), "%s", text.c_str());
  }
  GtkWidget* add_button(const std::string& label, gint response, const char* name) {
    GtkWidget* button = gtk_dialog_add_button(dialog(), label.c_str(), response);
    gtk_widget_set_name(button, name);
    return button;
  }
  gint run() {
    gtk_widget_show_all(widget_);
    return gtk_dialog_run(dialog());
  }

 private:
  GtkWidget* widget_;
};

GtkWidget* field_label(const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_widget_set_name(label, name);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  gtk_widget_set_size_request(label, 360, 20);
  return label;
}

// A hidden-text field whose placeholder and accessible name are its label.
GtkWidget* secret_field(const std::string& label, const char* name) {
  GtkWidget* entry = gtk_entry_new();
  gtk_widget_set_name(entry, name);
  gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
  gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
  gtk_entry_set_placeholder_text(GTK_ENTRY(entry), label.c_str());
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_widget_set_size_request(entry, 360, 26);
  atk_object_set_name(gtk_widget_get_accessible(entry), label.c_str());
  return entry;
}

void lock_with(GtkWidget* entry, const SecretString& value) {
  std::string text(value.reveal());  // the entry needs a terminated copy
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
  secure_wipe(text);
  gtk_editable_set_editable(GTK_EDITABLE(entry), FALSE);
}

SecretString read_field(GtkWidget* entry) {
  // The entry's own buffer; copied once into a buffer wiped on release.
  return SecretString(gtk_entry_get_text(GTK_ENTRY(entry)));
}

// Empties both fields on every way out of the entry window.
class ClearFields {
 public:
  ClearFields(GtkWidget* first, GtkWidget* second) : first_(first), second_(second) {}
  ClearFields(const ClearFields&) = delete;
  ClearFields& operator=(const ClearFields&) = delete;
  ~ClearFields() {
    gtk_entry_set_text(GTK_ENTRY(first_), "");
    gtk_entry_set_text(GTK_ENTRY(second_), "");
  }

 private:
  GtkWidget* first_;
  GtkWidget* second_;
};

}  // namespace

Result<std::optional<TypedDetails>> run_credential_entry(const CredentialEntry& entry, const EntryCheck& check,
                                                         const CredentialCancel& cancelled, GtkWindow* parent) {
  Alert alert(parent, entry.title, entry.explanation);
  GtkWidget* action = alert.add_button(entry.action_label, kAction, "credential-action");
  alert.add_button("Cancel", kCancel, "credential-cancel");
  gtk_dialog_set_default_response(alert.dialog(), kAction);

  GtkWidget* fields = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_size_request(fields, 360, 136);
  GtkWidget* first = secret_field(entry.first_label, "credential-first");
  GtkWidget* second = secret_field(entry.second_label, "credential-second");
  gtk_box_pack_start(GTK_BOX(fields), field_label(entry.first_label, "credential-first-label"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(fields), first, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(fields), field_label(entry.second_label, "credential-second-label"), FALSE, FALSE, 8);
  gtk_box_pack_start(GTK_BOX(fields), second, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert.dialog()))), fields,
                     FALSE, FALSE, 0);
  ClearFields clear(first, second);

  if (entry.prefill_first) lock_with(first, entry.prefill);
  if (entry.prefill_second) lock_with(second, entry.prefill);
  gtk_widget_grab_default(action);
  gtk_window_set_focus(GTK_WINDOW(alert.dialog()), first);

  CancellationTimer timer(alert.dialog(), cancelled, entry.close_after);
  for (;;) {
    if (alert.run() != kAction) return std::optional<TypedDetails>{};
    TypedDetails typed{read_field(first), read_field(second)};
    auto refused = check(typed);
    if (!refused) return std::optional<TypedDetails>(std::move(typed));
    alert.set_explanation(entry.explanation + "\n\n" + *refused);
  }
}

Result<bool> run_credential_confirm(const CredentialConfirmation& confirmation, const CredentialCancel& cancelled,
                                    GtkWindow* parent) {
  Alert alert(parent, confirmation.title, confirmation.explanation);
  GtkWidget* cancel = alert.add_button("Cancel", kCancel, "credential-cancel");
  alert.add_button(confirmation.confirm_label, kConfirm, "credential-action");
  // Return answers the cancel button, which also holds the focus.
  gtk_dialog_set_default_response(alert.dialog(), kCancel);
  gtk_window_set_focus(GTK_WINDOW(alert.dialog()), cancel);
  CancellationTimer timer(alert.dialog(), cancelled, confirmation.close_after);
  return alert.run() == kConfirm;
}

Status run_credential_reveal(const CredentialReveal& reveal, const CredentialCancel& cancelled, GtkWindow* parent) {
  // Shared with the view's text source, which GTK may keep until the
  // widget is finalized: emptied below whatever happens to the widget.
  auto shown = std::make_shared<SecretString>(reveal.secret);
  Alert alert(parent, reveal.title, reveal.explanation);
  GtkWidget* done = alert.add_button(reveal.done_label, kConfirm, "credential-action");
  gtk_dialog_set_default_response(alert.dialog(), kConfirm);
  GtkWidget* view = drawn_text_new([shown] { return std::string(shown->reveal()); }, 360, 40);
  gtk_widget_set_name(view, "credential-revealed");
  gtk_widget_set_halign(view, GTK_ALIGN_START);  // its own 360 x 40, not the alert's width
  gtk_box_pack_start(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(alert.dialog()))), view, FALSE,
                     FALSE, 0);
  auto hide = [shown, view] {
    shown->clear();
    gtk_widget_hide(view);
  };
  gtk_window_set_focus(GTK_WINDOW(alert.dialog()), done);
  {
    CancellationTimer timer(alert.dialog(), cancelled, reveal.hide_at, hide);
    (void)alert.run();
  }
  hide();
  return ok();
}

}  // namespace kelto::shell::gtk
