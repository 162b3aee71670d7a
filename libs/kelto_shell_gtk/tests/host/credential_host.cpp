// Test host for the credential windows on a real (virtual) display: opens
// each window the way the shell does on its main thread, plays the person
// in front of it from main-loop timers, and reports what the window showed,
// what it answered, how soon a cancelled or timed-out window closed, and
// what its fields held afterwards. Facts go to standard output as
// "kelto-credential: <name> <JSON value>"; a screenshot of the entry window
// is written to the folder given as the only argument.

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "gtk/account_picker.hpp"
#include "gtk/credential_windows.hpp"
#include "gtk/drawn_text.hpp"
#include "kelto_core/json.hpp"
#include "kelto_shell_gtk/gtk_shell.hpp"

namespace {

using namespace kelto;
using namespace kelto::shell;
using Clock = std::chrono::steady_clock;

void say(const std::string& name, const std::string& value) {
  std::string line = "kelto-credential: " + name + " " + json::quote(value) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void say_ms(const std::string& name, Clock::duration elapsed) {
  say(name, std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

GtkWidget* find_named(GtkWidget* root, const char* name) {
  if (g_strcmp0(gtk_widget_get_name(root), name) == 0) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* found = nullptr;
  struct Search {
    const char* name;
    GtkWidget** found;
  } search{name, &found};
  gtk_container_forall(
      GTK_CONTAINER(root),
      [](GtkWidget* child, gpointer data) {
        auto* s = static_cast<Search*>(data);
        if (*s->found == nullptr) *s->found = find_named(child, s->name);
      },
      &search);
  return found;
}

// The credential window on screen, if any.
GtkWidget* open_window() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* it = toplevels; it != nullptr; it = it->next) {
    auto* widget = GTK_WIDGET(it->data);
    bool credential = GTK_IS_MESSAGE_DIALOG(widget) || g_strcmp0(gtk_widget_get_name(widget), "picker-window") == 0;
    if (credential && gtk_widget_get_mapped(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

std::string property(GtkWidget* dialog, const char* name) {
  gchar* value = nullptr;
  g_object_get(dialog, name, &value, nullptr);
  std::string text = value != nullptr ? value : "";
  g_free(value);
  return text;
}

std::string button_label(GtkWidget* dialog, const char* name) {
  GtkWidget* button = find_named(dialog, name);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "<missing>";
}

std::string accessible_text(GtkWidget* widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (!ATK_IS_TEXT(accessible)) return "";
  gchar* text = atk_text_get_text(ATK_TEXT(accessible), 0, -1);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// What the person does: one step per timer tick while a window is up.
class Person {
 public:
  using Step = std::function<void(GtkWidget* dialog)>;
  explicit Person(std::vector<Step> steps) : steps_(std::move(steps)) {
    source_ = g_timeout_add(30, &Person::tick, this);
  }
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;
  ~Person() { g_source_remove(source_); }

 private:
  static gboolean tick(gpointer self) {
    auto* person = static_cast<Person*>(self);
    GtkWidget* dialog = open_window();
    if (dialog == nullptr || person->next_ >= person->steps_.size()) return G_SOURCE_CONTINUE;
    person->steps_[person->next_++](dialog);
    return G_SOURCE_CONTINUE;
  }
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  guint source_ = 0;
};

// Keeps the two fields past the window's end, to look at them afterwards.
struct HeldFields {
  GtkWidget* first = nullptr;
  GtkWidget* second = nullptr;
  void hold(GtkWidget* dialog) {
    first = GTK_WIDGET(g_object_ref(find_named(dialog, "credential-first")));
    second = GTK_WIDGET(g_object_ref(find_named(dialog, "credential-second")));
  }
  void report(const std::string& scenario) {
    say(scenario + "-after-first", first != nullptr ? gtk_entry_get_text(GTK_ENTRY(first)) : "<not held>");
    say(scenario + "-after-second", second != nullptr ? gtk_entry_get_text(GTK_ENTRY(second)) : "<not held>");
    if (first != nullptr) g_object_unref(first);
    if (second != nullptr) g_object_unref(second);
  }
};

void type(GtkWidget* dialog, const char* first, const char* second) {
  gtk_entry_set_text(GTK_ENTRY(find_named(dialog, "credential-first")), first);
  gtk_entry_set_text(GTK_ENTRY(find_named(dialog, "credential-second")), second);
}

// Return as the keyboard delivers it to the window: through the window's
// key handling, which activates the focused or the default button.
void press_return(GtkWidget* dialog) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  event->key.keyval = GDK_KEY_Return;
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(dialog)), GDK_KEY_Return,
                                        &keys, &count) && count > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  }
  g_free(keys);
  gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gtk_widget_get_display(dialog))));
  gtk_main_do_event(event);
  event->type = GDK_KEY_RELEASE;
  gtk_main_do_event(event);
  gdk_event_free(event);
}

void press(GtkWidget* dialog, const char* button) { gtk_button_clicked(GTK_BUTTON(find_named(dialog, button))); }

void report_entry(const std::string& name, const Result<std::optional<TypedDetails>>& result) {
  if (!result) return say(name, "error " + result.error().code());
  if (!*result) return say(name, "nothing");
  say(name, "details " + std::string((*result)->first.reveal()) + " " + std::string((*result)->second.reveal()));
}

CredentialEntry entry_spec() {
  CredentialEntry entry;
  entry.title = "Save a test login";
  entry.explanation = "https://example.com/login\nWork mail\n\nA sentence for the test.";
  entry.action_label = "Save test login";
  entry.first_label = "Username or email";
  entry.second_label = "Password";
  return entry;
}

// Refuses two different details, as the token mode does.
std::optional<std::string> must_match(const TypedDetails& typed) {
  if (typed.first == typed.second) return std::nullopt;
  return std::string("Type the same thing twice.");
}

void entry_with_refusal(const std::string& out_dir) {
  HeldFields held;
  Person person({
      [&](GtkWidget* dialog) {
        held.hold(dialog);
        say("entry-title", property(dialog, "text"));
        say("entry-explanation", property(dialog, "secondary-text"));
        say("entry-action", button_label(dialog, "credential-action"));
        say("entry-cancel", button_label(dialog, "credential-cancel"));
        for (const char* name : {"credential-first", "credential-second"}) {
          GtkWidget* field = find_named(dialog, name);
          say(std::string(name) + "-label", gtk_label_get_text(GTK_LABEL(find_named(dialog, (std::string(name) + "-label").c_str()))));
          say(std::string(name) + "-placeholder", gtk_entry_get_placeholder_text(GTK_ENTRY(field)));
          say(std::string(name) + "-accessible-name", atk_object_get_name(gtk_widget_get_accessible(field)));
          say(std::string(name) + "-visible-text", gtk_entry_get_visibility(GTK_ENTRY(field)) ? "yes" : "no");
        }
        type(dialog, "alpha-secret", "beta-secret");
        say("entry-accessible-second", accessible_text(find_named(dialog, "credential-second")));
        press(dialog, "credential-action");
      },
      [&](GtkWidget* dialog) {
        say("entry-refused-explanation", property(dialog, "secondary-text"));
        say("entry-kept-first", gtk_entry_get_text(GTK_ENTRY(find_named(dialog, "credential-first"))));
        GdkWindow* window = gtk_widget_get_window(dialog);
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window),
                                                       gdk_window_get_height(window));
        std::string path = out_dir + "/credential-entry.png";
        GError* error = nullptr;
        bool saved = pixels != nullptr && gdk_pixbuf_save(pixels, path.c_str(), "png", &error, nullptr);
        say("entry-screenshot", saved ? path : std::string("failed"));
        if (error != nullptr) g_error_free(error);
        if (pixels != nullptr) g_object_unref(pixels);
      },
      [&](GtkWidget* dialog) {
        type(dialog, "gamma-secret", "gamma-secret");
        press(dialog, "credential-action");
      },
  });
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  report_entry("entry-result", gtk::run_credential_entry(entry_spec(), must_match, cancelled, nullptr));
  held.report("entry");
}

void entry_cancelled_by_flag() {
  HeldFields held;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  Clock::time_point flagged{};
  Person person({[&](GtkWidget* dialog) {
    held.hold(dialog);
    GtkWidget* second = find_named(dialog, "credential-second");
    say("prefill-second-editable", gtk_editable_get_editable(GTK_EDITABLE(second)) ? "yes" : "no");
    say("prefill-first-editable",
        gtk_editable_get_editable(GTK_EDITABLE(find_named(dialog, "credential-first"))) ? "yes" : "no");
    say("prefill-second-holds", gtk_entry_get_text(GTK_ENTRY(second)));
    gtk_entry_set_text(GTK_ENTRY(find_named(dialog, "credential-first")), "typed-user");
    flagged = Clock::now();
    cancelled->store(true, std::memory_order_release);
  }});
  auto entry = entry_spec();
  entry.prefill = SecretString("generated-secret");
  entry.prefill_second = true;
  report_entry("cancelled-result", gtk::run_credential_entry(entry, must_match, cancelled, nullptr));
  say_ms("cancelled-closed-ms", Clock::now() - flagged);
  held.report("cancelled");
}

void entry_timed_out() {
  HeldFields held;
  Person person({[&](GtkWidget* dialog) {
    held.hold(dialog);
    type(dialog, "late-user", "late-secret");
  }});
  auto entry = entry_spec();
  entry.close_after = std::chrono::milliseconds(400);
  auto started = Clock::now();
  report_entry("timeout-result",
               gtk::run_credential_entry(entry, must_match, std::make_shared<std::atomic<bool>>(false), nullptr));
  say_ms("timeout-closed-ms", Clock::now() - started);
  held.report("timeout");
}

void report_confirm(const std::string& name, const Result<bool>& answer) {
  say(name, answer ? (*answer ? "true" : "false") : "error " + answer.error().code());
}

void confirmations() {
  CredentialConfirmation question{"Reset the test browser?", "Everything goes.\n\nReally.", "Reset test browser"};
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  {
    Person person({[&](GtkWidget* dialog) {
      say("confirm-title", property(dialog, "text"));
      say("confirm-explanation", property(dialog, "secondary-text"));
      say("confirm-action", button_label(dialog, "credential-action"));
      say("confirm-cancel", button_label(dialog, "credential-cancel"));
      GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
      say("confirm-focus", focus != nullptr ? gtk_widget_get_name(focus) : "<none>");
      press_return(dialog);
    }});
    report_confirm("confirm-return", gtk::run_credential_confirm(question, flag(), nullptr));
  }
  {
    Person person({[&](GtkWidget* dialog) { press(dialog, "credential-action"); }});
    report_confirm("confirm-pressed", gtk::run_credential_confirm(question, flag(), nullptr));
  }
  {
    auto cancelled = flag();
    Clock::time_point flagged{};
    Person person({[&](GtkWidget*) {
      flagged = Clock::now();
      cancelled->store(true, std::memory_order_release);
    }});
    report_confirm("confirm-flagged", gtk::run_credential_confirm(question, cancelled, nullptr));
    say_ms("confirm-flagged-closed-ms", Clock::now() - flagged);
  }
}

// Every name, description and text of the window's accessibility tree.
void accessible_texts(AtkObject* object, std::string& out) {
  if (const gchar* name = atk_object_get_name(object)) out += std::string(name) + "|";
  if (const gchar* description = atk_object_get_description(object)) out += std::string(description) + "|";
  if (ATK_IS_TEXT(object)) {
    gchar* text = atk_text_get_text(ATK_TEXT(object), 0, -1);
    if (text != nullptr) out += std::string(text) + "|";
    g_free(text);
  }
  for (gint i = 0; i < atk_object_get_n_accessible_children(object); ++i) {
    AtkObject* child = atk_object_ref_accessible_child(object, i);
    if (child == nullptr) continue;
    accessible_texts(child, out);
    g_object_unref(child);
  }
}

std::string accessible_tree(GtkWidget* window) {
  std::string out;
  accessible_texts(gtk_widget_get_accessible(window), out);
  return out;
}

std::string visible(GtkWidget* dialog, const char* name) {
  return gtk_widget_get_visible(find_named(dialog, name)) ? "yes" : "no";
}

std::string height_of(GtkWidget* dialog, const char* name) {
  return std::to_string(gtk_widget_get_allocated_height(find_named(dialog, name)));
}

std::string focus_of(GtkWidget* dialog) {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(dialog));
  return focus != nullptr ? gtk_widget_get_name(focus) : "<none>";
}

AccountChoice accounts(std::initializer_list<const char*> labels) {
  AccountChoice choice;
  for (const char* label : labels) choice.labels.emplace_back(label);
  return choice;
}

void report_choice(const std::string& name, const Result<std::optional<ChosenAccount>>& result) {
  if (!result) return say(name, "error " + result.error().code());
  if (!*result) return say(name, "nothing");
  say(name, "row " + std::to_string((*result)->row) + " " + std::string((*result)->typed.reveal()));
}

// Holds the picker's widgets past its end, to look at them afterwards.
struct HeldPicker {
  GtkWidget* email = nullptr;
  GtkWidget* label = nullptr;
  void hold(GtkWidget* window) {
    email = GTK_WIDGET(g_object_ref(find_named(window, "picker-email")));
    label = GTK_WIDGET(g_object_ref(find_named(window, "picker-account-label")));
  }
  void report(const std::string& scenario) {
    say(scenario + "-after-email", email != nullptr ? gtk_entry_get_text(GTK_ENTRY(email)) : "<not held>");
    say(scenario + "-after-label", label != nullptr ? gtk::drawn_text_now(label) : "<not held>");
    if (email != nullptr) g_object_unref(email);
    if (label != nullptr) g_object_unref(label);
  }
};

void picker_with_saved_accounts(const std::string& out_dir) {
  HeldPicker held;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  Person person({
      [&](GtkWidget* window) {
        held.hold(window);
        say("picker-window-title", gtk_window_get_title(GTK_WINDOW(window)));
        say("picker-title", gtk_label_get_text(GTK_LABEL(find_named(window, "picker-title"))));
        say("picker-subtitle", gtk_label_get_text(GTK_LABEL(find_named(window, "picker-subtitle"))));
        say("picker-hint", gtk_label_get_text(GTK_LABEL(find_named(window, "picker-hint"))));
        say("picker-fill", button_label(window, "picker-fill"));
        say("picker-cancel", button_label(window, "picker-cancel"));
        say("picker-button-name",
            atk_object_get_name(gtk_widget_get_accessible(find_named(window, "picker-account-button"))));
        GtkWidget* email = find_named(window, "picker-email");
        say("picker-email-placeholder", gtk_entry_get_placeholder_text(GTK_ENTRY(email)));
        say("picker-email-name", atk_object_get_name(gtk_widget_get_accessible(email)));
        say("picker-email-shown", visible(window, "picker-email"));
        say("picker-focus", focus_of(window));
        say("picker-closed-height", height_of(window, "picker-list-scroller") + " " +
                                        std::to_string(gtk_widget_get_allocated_height(gtk_bin_get_child(GTK_BIN(window)))));
        say("picker-label-drawn", gtk::drawn_text_now(find_named(window, "picker-account-label")));
        press(window, "picker-account-button");
      },
      [&](GtkWidget* window) {
        GtkListBox* list = GTK_LIST_BOX(find_named(window, "picker-list"));
        gtk_list_box_select_row(list, gtk_list_box_get_row_at_index(list, 2));
      },
      [&](GtkWidget* window) {
        say("picker-open-height", height_of(window, "picker-list-scroller") + " " +
                                      std::to_string(gtk_widget_get_allocated_height(gtk_bin_get_child(GTK_BIN(window)))));
        say("picker-open-focus", focus_of(window));
        say("picker-label-selected", gtk::drawn_text_now(find_named(window, "picker-account-label")));
        say("picker-accessible", accessible_tree(window));
        GdkWindow* surface = gtk_widget_get_window(window);
        GdkPixbuf* pixels = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                                       gdk_window_get_height(surface));
        std::string path = out_dir + "/account-picker.png";
        bool saved = pixels != nullptr && gdk_pixbuf_save(pixels, path.c_str(), "png", nullptr, nullptr);
        say("picker-screenshot", saved ? path : std::string("failed"));
        if (pixels != nullptr) g_object_unref(pixels);
        press_return(window);
      },
  });
  report_choice("picker-result",
                gtk::run_account_picker(accounts({"alice@example.com", "bob@example.com", "carol@example.com"}), flag,
                                        nullptr));
  held.report("picker");
}

void picker_with_many_accounts() {
  Person person({
      [&](GtkWidget* window) { press(window, "picker-account-button"); },
      [&](GtkWidget*) {},
      [&](GtkWidget* window) {
        say("many-open-height", height_of(window, "picker-list-scroller") + " " +
                                    std::to_string(gtk_widget_get_allocated_height(gtk_bin_get_child(GTK_BIN(window)))));
        GtkAdjustment* scroll =
            gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(find_named(window, "picker-list-scroller")));
        say("many-scrolls", gtk_adjustment_get_upper(scroll) > gtk_adjustment_get_page_size(scroll) ? "yes" : "no");
        GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
        escape->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
        escape->key.keyval = GDK_KEY_Escape;
        gdk_event_set_device(escape, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_main_do_event(escape);
        gdk_event_free(escape);
      },
  });
  report_choice("many-result", gtk::run_account_picker(accounts({"a1@example.com", "a2@example.com", "a3@example.com",
                                                                 "a4@example.com", "a5@example.com", "a6@example.com",
                                                                 "a7@example.com"}),
                                                       std::make_shared<std::atomic<bool>>(false), nullptr));
}

void picker_for_another_address() {
  HeldPicker held;
  Person person({
      [&](GtkWidget* window) {
        held.hold(window);
        say("typed-focus", focus_of(window));
        say("typed-fill", button_label(window, "picker-fill"));
        say("typed-fill-enabled", gtk_widget_get_sensitive(find_named(window, "picker-fill")) ? "yes" : "no");
        say("typed-email-shown", visible(window, "picker-email"));
        say("typed-hint-shown", visible(window, "picker-hint"));
        gtk_entry_set_text(GTK_ENTRY(find_named(window, "picker-email")), "new@example.com");
      },
      [&](GtkWidget* window) {
        say("typed-fill-enabled-after", gtk_widget_get_sensitive(find_named(window, "picker-fill")) ? "yes" : "no");
        say("typed-preview", gtk::drawn_text_now(find_named(window, "picker-preview")));
        say("typed-accessible", accessible_tree(window));
        press_return(window);
      },
  });
  report_choice("typed-result",
                gtk::run_account_picker(AccountChoice{}, std::make_shared<std::atomic<bool>>(false), nullptr));
  held.report("typed");
}

void picker_closed_cancelled_timed_out() {
  {
    Person person({[&](GtkWidget* window) { gtk_window_close(GTK_WINDOW(window)); }});
    report_choice("closed-result", gtk::run_account_picker(accounts({"a@example.com"}),
                                                           std::make_shared<std::atomic<bool>>(false), nullptr));
  }
  {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    Clock::time_point flagged{};
    Person person({[&](GtkWidget*) {
      flagged = Clock::now();
      cancelled->store(true, std::memory_order_release);
    }});
    report_choice("flagged-result", gtk::run_account_picker(accounts({"a@example.com"}), cancelled, nullptr));
    say_ms("flagged-closed-ms", Clock::now() - flagged);
  }
  {
    auto choice = accounts({"a@example.com"});
    choice.close_after = std::chrono::milliseconds(300);
    auto started = Clock::now();
    report_choice("expired-result",
                  gtk::run_account_picker(choice, std::make_shared<std::atomic<bool>>(false), nullptr));
    say_ms("expired-closed-ms", Clock::now() - started);
  }
}

// The reveal alert: its texts, the secret drawn but absent from the
// accessibility tree, and the view emptied and hidden after the button,
// the flag or the time closed it.
void reveals() {
  auto flag = [] { return std::make_shared<std::atomic<bool>>(false); };
  auto reveal = [](Clock::duration shown_for) {
    return CredentialReveal{"Saved password", "Visible briefly on this device. Close this window when done.", "Done",
                            SecretString("reveal-secret"), Clock::now() + shown_for};
  };
  auto report = [](const std::string& name, const Status& status) { say(name, status ? "ok" : status.error().code()); };
  GtkWidget* view = nullptr;
  {
    Person person({[&](GtkWidget* dialog) {
      say("reveal-title", property(dialog, "text"));
      say("reveal-explanation", property(dialog, "secondary-text"));
      say("reveal-done", button_label(dialog, "credential-action"));
      view = GTK_WIDGET(g_object_ref(find_named(dialog, "credential-revealed")));
      say("reveal-size", std::to_string(gtk_widget_get_allocated_width(view)) + " " +
                             std::to_string(gtk_widget_get_allocated_height(view)));
      say("reveal-drawn", gtk::drawn_text_now(view));
      say("reveal-accessible", accessible_tree(dialog));
      press(dialog, "credential-action");
    }});
    report("reveal-pressed", gtk::run_credential_reveal(reveal(std::chrono::seconds(15)), flag(), nullptr));
  }
  say("reveal-after-drawn", view != nullptr ? gtk::drawn_text_now(view) : "<not held>");
  say("reveal-after-visible", view != nullptr && gtk_widget_get_visible(view) ? "yes" : "no");
  if (view != nullptr) g_object_unref(view);
  {
    auto cancelled = flag();
    Clock::time_point flagged{};
    Person person({[&](GtkWidget*) {
      flagged = Clock::now();
      cancelled->store(true, std::memory_order_release);
    }});
    report("reveal-flagged", gtk::run_credential_reveal(reveal(std::chrono::seconds(15)), cancelled, nullptr));
    say_ms("reveal-flagged-closed-ms", Clock::now() - flagged);
  }
  {
    auto started = Clock::now();
    report("reveal-expired", gtk::run_credential_reveal(reveal(std::chrono::milliseconds(300)), flag(), nullptr));
    say_ms("reveal-expired-closed-ms", Clock::now() - started);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The backend's loader also carries the leak checker's suppressions for
  // what the toolkit keeps until the process ends.
  say("backend", gtk::compiled_in() ? "compiled-in" : "absent");
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    say("error", "usage: credential-host <out-dir>, with a display");
    return 2;
  }
  entry_with_refusal(argv[1]);
  entry_cancelled_by_flag();
  entry_timed_out();
  confirmations();
  picker_with_saved_accounts(argv[1]);
  picker_with_many_accounts();
  picker_for_another_address();
  picker_closed_cancelled_timed_out();
  reveals();
  say("done", "");
  return 0;
}
