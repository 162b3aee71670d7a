// The GTK backend in a build without GTK 3 and WebKitGTK: nothing can be
// shown, and the desktop keeps to the headless backend.

#include "kelto_shell_gtk/gtk_shell.hpp"

namespace kelto::shell::gtk {

bool compiled_in() { return false; }

Status open_display() { return fail("shell_gtk_unavailable"); }

Result<Built> build(std::shared_ptr<const AppContext>, ShellConfig, Options) {
  return fail("shell_gtk_unavailable");
}

}  // namespace kelto::shell::gtk
