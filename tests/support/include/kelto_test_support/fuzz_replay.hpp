#pragma once

// The fuzz targets of one folder, compiled into one replay program: each
// target's entry point is renamed at compile time so that several can live
// side by side.
#include <cstddef>
#include <cstdint>

namespace kelto::testing {

struct FuzzEntry {
  const char* name;
  int (*run)(const std::uint8_t* data, std::size_t size);
  int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

extern const FuzzEntry kFuzzEntries[];
extern const std::size_t kFuzzEntryCount;

}  // namespace kelto::testing
