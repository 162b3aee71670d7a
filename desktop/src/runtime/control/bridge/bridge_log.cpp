#include "runtime/control/bridge/bridge_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace kelto::runtime_control::bridge_log {

void warn(std::string_view target, std::string_view text) {
  std::string line = "WARN ";
  line.append(target);
  line.append(": ");
  line.append(text);
  line.push_back('\n');
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace kelto::runtime_control::bridge_log
