#include "gtk/drawn_text.hpp"

#include "kelto_core/secret.hpp"

namespace kelto::shell::gtk {

namespace {

constexpr const char* kSourceKey = "kelto-drawn-text-source";

TextSource* source_of(GtkWidget* widget) {
  return static_cast<TextSource*>(g_object_get_data(G_OBJECT(widget), kSourceKey));
}

bool window_active(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  return GTK_IS_WINDOW(top) && gtk_window_is_active(GTK_WINDOW(top));
}

gboolean draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  if (!window_active(widget)) return FALSE;
  std::string text = drawn_text_now(widget);
  if (text.empty()) return FALSE;
  PangoLayout* layout = gtk_widget_create_pango_layout(widget, text.c_str());
  secure_wipe(text);
  int text_height = 0;
  pango_layout_get_pixel_size(layout, nullptr, &text_height);
  pango_layout_set_width(layout, (gtk_widget_get_allocated_width(widget) - 12) * PANGO_SCALE);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  gtk_render_layout(gtk_widget_get_style_context(widget), cr, 6,
                    (gtk_widget_get_allocated_height(widget) - text_height) / 2.0, layout);
  g_object_unref(layout);  // and with it Pango's copy of the text
  return FALSE;
}

// Focus changes repaint, so that the text goes when the window loses it.
void on_active_changed(GObject*, GParamSpec*, gpointer widget) { gtk_widget_queue_draw(GTK_WIDGET(widget)); }

void on_hierarchy_changed(GtkWidget* widget, GtkWidget*, gpointer) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  if (!GTK_IS_WINDOW(top) || g_object_get_data(G_OBJECT(widget), "kelto-drawn-text-watching") == top) return;
  g_object_set_data(G_OBJECT(widget), "kelto-drawn-text-watching", top);
  g_signal_connect_object(top, "notify::is-active", G_CALLBACK(on_active_changed), widget, GConnectFlags(0));
}

}  // namespace

GtkWidget* drawn_text_new(TextSource source, int width, int height) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, width, height);
  gtk_widget_set_can_focus(area, FALSE);
  // No input events are selected, so clicks reach the widget beneath; the
  // accessible object keeps the drawing area's empty name and no text.
  g_object_set_data_full(G_OBJECT(area), kSourceKey, new TextSource(std::move(source)),
                         [](gpointer data) { delete static_cast<TextSource*>(data); });
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  g_signal_connect(area, "hierarchy-changed", G_CALLBACK(on_hierarchy_changed), nullptr);
  return area;
}

std::string drawn_text_now(GtkWidget* widget) {
  TextSource* source = source_of(widget);
  return source != nullptr && *source ? (*source)() : std::string();
}

}  // namespace kelto::shell::gtk
