#pragma once

#include <dirent.h>

#include <cstddef>

namespace kelto::testing {

// Entries of a /proc/self directory ("/proc/self/task" for the threads,
// "/proc/self/fd" for the open descriptors, the listing's own included).
inline std::size_t entries_of(const char* path) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(path)) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

}  // namespace kelto::testing
