#pragma once

// The shell's own commands that pages call as "plugin:<plug-in>|<command>",
// after the permission table admitted them: application facts, event
// listening and emitting, the calling window's controls and queries, and
// the dialogs. Runs on the main thread.

#include <memory>
#include <string_view>
#include <variant>

#include "kelto_core/json.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::shell::gtk {

class GtkShell;
class PageView;

class PluginCommands {
 public:
  explicit PluginCommands(GtkShell& shell) : shell_(shell) {}
  void call(PageView& page, std::string_view key, const std::variant<json::Value, RawBody>& payload,
            const std::shared_ptr<Responder>& responder);

 private:
  GtkShell& shell_;
};

}  // namespace kelto::shell::gtk
