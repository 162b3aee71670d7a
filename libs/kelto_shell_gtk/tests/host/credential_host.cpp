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

#include "gtk/credential_windows.hpp"
#include "kelto_core/json.hpp"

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
    if (GTK_IS_MESSAGE_DIALOG(widget) && gtk_widget_get_mapped(widget)) found = widget;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !gtk_init_check(nullptr, nullptr)) {
    say("error", "usage: credential-host <out-dir>, with a display");
    return 2;
  }
  entry_with_refusal(argv[1]);
  entry_cancelled_by_flag();
  entry_timed_out();
  confirmations();
  say("done", "");
  return 0;
}
