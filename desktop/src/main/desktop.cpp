#include "main/desktop.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelto {

startup_diagnostics::Recorder& Desktop::diagnostics() const {
  return options.diagnostics != nullptr ? *options.diagnostics : startup_diagnostics::process();
}

void Desktop::print(std::string_view line) const {
  if (options.stderr_line) {
    options.stderr_line(line);
    return;
  }
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Desktop::publish(std::string_view name, std::string_view value) { process.env.set(name, value); }

}  // namespace kelto
