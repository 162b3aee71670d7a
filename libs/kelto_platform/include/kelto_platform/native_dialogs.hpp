#pragma once

// The blocking native questions that code off the main thread asks the
// user, behind one narrow port: the windowing shell shows a message box,
// the headless shell answers what a test scripted and refuses without a
// script.

#include <memory>

#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"

namespace kelto::platform {

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // The user's answer (true for the confirm button), or a reason when no
  // dialog could be shown.
  [[nodiscard]] virtual Result<bool> confirm(const shell::ConfirmDialog& dialog) = 0;
};

// Asks through the shell while it lives ("shell_not_running" after).
[[nodiscard]] std::shared_ptr<NativeDialogs> shell_dialogs(std::weak_ptr<shell::Shell> shell);

}  // namespace kelto::platform
