#pragma once

// Reads a descriptor to its end: the test programs' stdin hand-off and the
// files they are pointed at.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

inline std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}
