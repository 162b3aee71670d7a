// Fuzz target: the readers of git's answers behind the checkout digest. An
// accepted commit is 40 hexadecimal digits; an accepted file list is sorted,
// without repeats or empty paths, and no path in it leaves the checkout.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/channel/families/managed/source_digests.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::runtime_control::managed::source_digests;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto commit = parse_commit(text)) {
    if (commit->size() != 40 || !std::all_of(commit->begin(), commit->end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
      std::abort();
    }
  }
  if (auto paths = parse_file_list(text)) {
    if (std::adjacent_find(paths->begin(), paths->end(), [](const auto& a, const auto& b) { return !(a < b); }) !=
        paths->end()) {
      std::abort();
    }
    for (const auto& path : *paths) {
      if (path.empty() || path.front() == '/' || path == ".." || path.starts_with("../") || path.ends_with("/..") ||
          path.find("/../") != std::string::npos || path.find('\0') != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
