#pragma once

// The shell commands ("plugin:<plug-in>|<command>") that need the toolkit,
// after the permission table admitted them and the shell core passed on
// those it serves itself: event listening (pages hear only what they listen
// to), the calling window's toolkit actions, and the dialogs. Runs on the
// main thread.

#include <memory>
#include <string_view>
#include <variant>

#include "kelto_core/json.hpp"
#include "kelto_platform/shell_core.hpp"

namespace kelto::shell::gtk {

class GtkShell;
class PageView;

class PluginCommands {
 public:
  explicit PluginCommands(GtkShell& shell) : shell_(shell) {}
  // False for a command it does not serve.
  bool call(PageView& page, std::string_view key, const CallArgs& args,
            const std::shared_ptr<Responder>& responder);

 private:
  GtkShell& shell_;
};

}  // namespace kelto::shell::gtk
