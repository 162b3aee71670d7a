#include "runtime/channel/bridge/bridge_log.hpp"

#include <unistd.h>

#include <string>

#include "kelto_core/files.hpp"

namespace kelto::runtime_control::bridge_log {

void warn(std::string_view target, std::string_view text) {
  std::string line = "WARN ";
  line.append(target);
  line.append(": ");
  line.append(text);
  line.push_back('\n');
  (void)files::write_all(STDERR_FILENO, line);
}

}  // namespace kelto::runtime_control::bridge_log
