#pragma once

// The bodies of the web-UI commands that the desktop shell itself serves:
// diagnostics, shut-down, the quit guard, app removal, background mode,
// platform panes, the screen reader, the menu, dropped attachments and the
// packaged runtime's status, and the readers of their record arguments.

#include <memory>

#include "main/entry/desktop.hpp"
#include "main/commands/dispatcher.hpp"

namespace kelto::chrome_commands {

void register_bodies(dispatch::Registry& registry, std::shared_ptr<Desktop> desktop);

}  // namespace kelto::chrome_commands
