#include "kelto_shell_gtk/gtk_shell.hpp"

namespace kelto::shell::gtk {

bool display_named(const Environment& env) {
  return desktop_release::trimmed_env_var(env, "DISPLAY").has_value() ||
         desktop_release::trimmed_env_var(env, "WAYLAND_DISPLAY").has_value();
}

}  // namespace kelto::shell::gtk
