#include "gtk/account_picker.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtk/drawn_text.hpp"

namespace kelto::shell::gtk {

namespace {

constexpr int kWidth = 360;
constexpr int kClosedHeight = 190;
constexpr int kRowHeight = 28;
constexpr std::size_t kVisibleRows = 5;
constexpr guint kWakeMs = 20;
constexpr const char* kAnotherAccount = "Use another Google account";

enum class Decision : std::uint8_t { cancelled = 0, accepted = 1, pending = 2 };

// Shared by the window's widgets for one run.
struct ChoiceState {
  std::vector<SecretString> labels;
  std::size_t selected = 0;
  bool expanded = false;
  Decision decision = Decision::pending;
  bool closed = false;  // after clean-up every drawn text is empty
  GtkWidget* email = nullptr;
};

using State = std::shared_ptr<ChoiceState>;

std::string label_text(const ChoiceState& state, std::size_t row) {
  if (state.closed) return {};
  if (row < state.labels.size()) return std::string(state.labels[row].reveal());
  return row == state.labels.size() ? kAnotherAccount : std::string();
}

GtkWidget* named(GtkWidget* widget, const char* name) {
  gtk_widget_set_name(widget, name);
  return widget;
}

GtkWidget* plain_label(const char* text, const char* name) {
  GtkWidget* label = named(gtk_label_new(text), name);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0F);
  return label;
}

class PickerWindow {
 public:
  PickerWindow(const AccountChoice& choice, GtkWindow* parent) : state_(std::make_shared<ChoiceState>()) {
    state_->labels = choice.labels;
    build(parent);
  }
  PickerWindow(const PickerWindow&) = delete;
  PickerWindow& operator=(const PickerWindow&) = delete;
  // Clean-up on every way out: the window goes, the field is emptied, the
  // labels are wiped and every drawn text is empty.
  ~PickerWindow() {
    gtk_widget_hide(window_);
    gtk_entry_set_text(GTK_ENTRY(email_), "");
    for (auto& label : state_->labels) label.clear();
    state_->labels.clear();
    state_->closed = true;
    gtk_widget_hide(button_label_);
    gtk_widget_hide(preview_);
    gtk_container_foreach(GTK_CONTAINER(list_), [](GtkWidget* row, gpointer) { gtk_widget_destroy(row); }, nullptr);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }

  [[nodiscard]] std::optional<ChosenAccount> run(const CredentialCancel& cancelled,
                                                 std::chrono::milliseconds close_after) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + close_after;
    auto flagged = [&] { return cancelled && cancelled->load(std::memory_order_acquire); };
    gtk_widget_show_all(window_);
    gtk_widget_set_visible(scroller_, FALSE);
    gtk_window_set_focus(GTK_WINDOW(window_), state_->labels.empty() ? email_ : button_);
    gtk_window_present(GTK_WINDOW(window_));
    // Wakes the loop when nothing else does, so that the flag, the
    // deadline and the layout are looked at every 20 ms.
    guint wake = g_timeout_add(kWakeMs, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (state_->decision == Decision::pending && !flagged() && Clock::now() < deadline &&
           gtk_widget_get_visible(window_)) {
      refresh();
      g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(wake);
    if (state_->decision != Decision::accepted || flagged() || Clock::now() >= deadline) return std::nullopt;
    return ChosenAccount{state_->selected, SecretString(gtk_entry_get_text(GTK_ENTRY(email_)))};
  }

 private:
  void build(GtkWindow* parent) {
    window_ = named(gtk_window_new(GTK_WINDOW_TOPLEVEL), "picker-window");
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "Google sign-in");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
    if (parent != nullptr) gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    title_ = plain_label("Google sign-in", "picker-title");
    button_ = named(gtk_button_new(), "picker-account-button");
    atk_object_set_name(gtk_widget_get_accessible(button_), "Choose Google account");
    GtkWidget* inside = gtk_fixed_new();
    State state = state_;
    button_label_ = named(drawn_text_new([state] { return label_text(*state, state->selected); }, 295, 24),
                          "picker-account-label");
    gtk_fixed_put(GTK_FIXED(inside), button_label_, 5, 0);
    gtk_fixed_put(GTK_FIXED(inside), gtk_label_new("\u25BE"), 302, 2);
    gtk_container_add(GTK_CONTAINER(button_), inside);

    scroller_ = named(gtk_scrolled_window_new(nullptr, nullptr), "picker-list-scroller");
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller_), TRUE);
    list_ = named(gtk_list_box_new(), "picker-list");
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list_), GTK_SELECTION_BROWSE);
    // Rows exactly as high as their label, so that the open list holds
    // every row of up to five accounts without scrolling.
    GtkCssProvider* rows = gtk_css_provider_new();
    gtk_css_provider_load_from_data(rows, "row { padding: 0; min-height: 0; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(list_), GTK_STYLE_PROVIDER(rows),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    for (std::size_t row = 0; row <= state_->labels.size(); ++row) {
      GtkWidget* item = gtk_list_box_row_new();
      gtk_style_context_add_provider(gtk_widget_get_style_context(item), GTK_STYLE_PROVIDER(rows),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      gtk_container_add(GTK_CONTAINER(item),
                        drawn_text_new([state, row] { return label_text(*state, row); }, 306, kRowHeight));
      gtk_container_add(GTK_CONTAINER(list_), item);
    }
    g_object_unref(rows);
    gtk_list_box_select_row(GTK_LIST_BOX(list_), gtk_list_box_get_row_at_index(GTK_LIST_BOX(list_), 0));
    gtk_container_add(GTK_CONTAINER(scroller_), list_);

    subtitle_ = plain_label("Choose the account shown on Google.", "picker-subtitle");
    email_ = named(gtk_entry_new(), "picker-email");
    state_->email = email_;
    gtk_entry_set_visibility(GTK_ENTRY(email_), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(email_), GTK_INPUT_PURPOSE_EMAIL);
    gtk_entry_set_placeholder_text(GTK_ENTRY(email_), "Google email");
    atk_object_set_name(gtk_widget_get_accessible(email_), "Google email");
    hint_ = plain_label("Password     \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022", "picker-hint");
    preview_ = named(drawn_text_new(
                         [state] {
                           if (state->closed || !gtk_widget_get_visible(state->email)) return std::string();
                           return std::string(gtk_entry_get_text(GTK_ENTRY(state->email)));
                         },
                         328, 24),
                     "picker-preview");
    fill_ = named(gtk_button_new_with_label("Fill password"), "picker-fill");
    cancel_ = named(gtk_button_new_with_label("Cancel"), "picker-cancel");
    gtk_widget_set_can_default(fill_, TRUE);

    const std::pair<GtkWidget*, std::pair<int, int>> sizes[] = {
        {title_, {328, 20}},   {button_, {328, 30}},  {subtitle_, {328, 20}}, {email_, {328, 26}},
        {hint_, {328, 22}},    {fill_, {131, 30}},    {cancel_, {85, 30}}};
    for (const auto& [widget, size] : sizes) {
      gtk_widget_set_size_request(widget, size.first, size.second);
      gtk_fixed_put(GTK_FIXED(fixed_), widget, 0, 0);
    }
    gtk_fixed_put(GTK_FIXED(fixed_), scroller_, 0, 0);
    gtk_fixed_put(GTK_FIXED(fixed_), preview_, 0, 0);
    gtk_window_set_default(GTK_WINDOW(window_), fill_);
    layout(false);

    g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer s) {
                       auto* st = static_cast<ChoiceState*>(s);
                       st->expanded = !st->expanded;
                     }), state_.get());
    g_signal_connect(list_, "row-selected", G_CALLBACK(+[](GtkListBox*, GtkListBoxRow* row, gpointer s) {
                       if (row != nullptr && gtk_list_box_row_get_index(row) >= 0) {
                         static_cast<ChoiceState*>(s)->selected =
                             static_cast<std::size_t>(gtk_list_box_row_get_index(row));
                       }
                     }), state_.get());
    g_signal_connect(fill_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer s) {
                       static_cast<ChoiceState*>(s)->decision = Decision::accepted;
                     }), state_.get());
    g_signal_connect(cancel_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer s) {
                       static_cast<ChoiceState*>(s)->decision = Decision::cancelled;
                     }), state_.get());
    g_signal_connect(window_, "key-press-event", G_CALLBACK(&PickerWindow::on_key), this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;
                     }), nullptr);
  }

  // Return is the fill button's and Escape the cancel button's, wherever
  // the focus is.
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* picker = static_cast<PickerWindow*>(self);
    if (event->keyval == GDK_KEY_Escape) {
      gtk_button_clicked(GTK_BUTTON(picker->cancel_));
      return TRUE;
    }
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
      if (gtk_widget_get_sensitive(picker->fill_)) gtk_button_clicked(GTK_BUTTON(picker->fill_));
      return TRUE;
    }
    return FALSE;
  }

  // The geometry of a panel whose list is open (h > 0) or closed, from the
  // top: the title and the account button stay, the list opens below the
  // button, and everything under it moves down by h.
  void layout(bool expanded) {
    const int rows = static_cast<int>(std::min(state_->labels.size(), kVisibleRows));
    const int h = expanded ? rows * kRowHeight + 36 : 0;
    const int height = kClosedHeight + h;
    auto top = [&](int bottom_y, int element_height) { return height - bottom_y - element_height; };
    gtk_widget_set_size_request(fixed_, kWidth, height);
    gtk_fixed_move(GTK_FIXED(fixed_), title_, 16, top(166 + h, 20));
    gtk_fixed_move(GTK_FIXED(fixed_), button_, 16, top(134 + h, 30));
    gtk_widget_set_size_request(scroller_, 328, std::max(h - 8, 0));
    gtk_fixed_move(GTK_FIXED(fixed_), scroller_, 16, top(126, std::max(h - 8, 0)));
    gtk_widget_set_visible(scroller_, expanded);
    gtk_fixed_move(GTK_FIXED(fixed_), subtitle_, 16, top(111, 20));
    gtk_fixed_move(GTK_FIXED(fixed_), email_, 16, top(93, 26));
    gtk_fixed_move(GTK_FIXED(fixed_), hint_, 16, top(78, 22));
    gtk_fixed_move(GTK_FIXED(fixed_), preview_, 16, top(63, 24));
    gtk_fixed_move(GTK_FIXED(fixed_), fill_, 213, top(15, 30));
    gtk_fixed_move(GTK_FIXED(fixed_), cancel_, 120, top(15, 30));
    gtk_window_resize(GTK_WINDOW(window_), kWidth, height);
    GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list_));
    gtk_window_set_focus(GTK_WINDOW(window_), expanded && row != nullptr ? GTK_WIDGET(row) : button_);
    laid_out_expanded_ = expanded;
  }

  // What depends on the selected row, once per turn of the loop; the
  // toolkit ignores a visibility or sensitivity that does not change.
  void refresh() {
    const std::size_t n = state_->labels.size();
    const bool saved = state_->selected < n;
    gtk_widget_set_visible(email_, !saved);
    gtk_widget_set_visible(preview_, !saved);
    gtk_widget_set_visible(hint_, saved);
    gtk_widget_set_visible(subtitle_, saved);
    const char* fill = saved ? "Fill password" : "Continue";
    // Setting a label rebuilds the button, so only a change is applied.
    if (g_strcmp0(gtk_button_get_label(GTK_BUTTON(fill_)), fill) != 0) gtk_button_set_label(GTK_BUTTON(fill_), fill);
    gtk_widget_set_sensitive(fill_, saved || gtk_entry_get_text_length(GTK_ENTRY(email_)) > 0);
    if (state_->expanded != laid_out_expanded_) layout(state_->expanded);
    gtk_widget_queue_draw(button_label_);
    gtk_widget_queue_draw(preview_);
  }

  State state_;
  bool laid_out_expanded_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* button_label_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  GtkWidget* list_ = nullptr;
  GtkWidget* subtitle_ = nullptr;
  GtkWidget* email_ = nullptr;
  GtkWidget* hint_ = nullptr;
  GtkWidget* preview_ = nullptr;
  GtkWidget* fill_ = nullptr;
  GtkWidget* cancel_ = nullptr;
};

}  // namespace

Result<std::optional<ChosenAccount>> run_account_picker(const AccountChoice& choice, const CredentialCancel& cancelled,
                                                        GtkWindow* parent) {
  PickerWindow picker(choice, parent);
  return picker.run(cancelled, choice.close_after);
}

}  // namespace kelto::shell::gtk
