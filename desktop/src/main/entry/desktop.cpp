#include "main/entry/desktop.hpp"

#include <unistd.h>

#include "kelto_core/files.hpp"

namespace kelto {

startup_diagnostics::Recorder& Desktop::diagnostics() const {
  return options.diagnostics != nullptr ? *options.diagnostics : startup_diagnostics::process();
}

void Desktop::print(std::string_view line) const {
  if (options.stderr_line) {
    options.stderr_line(line);
    return;
  }
  (void)files::write_all(STDERR_FILENO, line);
}

void Desktop::publish(std::string_view name, std::string_view value) { process.env->set(name, value); }

}  // namespace kelto
