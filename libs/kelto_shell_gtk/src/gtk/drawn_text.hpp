#pragma once

// Text that is drawn onto the window and nowhere else: a drawing area that
// asks its source for the text each time it draws, draws it only while its
// window is the active one, and gives neither a name nor text to the
// accessibility tree. Clicks pass through it to the row or button beneath.
// Used for account labels and typed addresses that a screen reader or
// another application must not read.

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace kelto::shell::gtk {

using TextSource = std::function<std::string()>;

[[nodiscard]] GtkWidget* drawn_text_new(TextSource source, int width, int height);

// What the widget would draw now, for tests; empty once its source is gone.
[[nodiscard]] std::string drawn_text_now(GtkWidget* widget);

}  // namespace kelto::shell::gtk
