// A CA bundle the user selected for agent commands: any bytes on disk.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/terminal/child_ca/child_ca.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto read = kelto::child_ca::certificates(bytes)) {
    // Whatever reads encodes to a bundle that reads back the same.
    auto text = kelto::child_ca::encode_roots(*read);
    if (!text) return 0;
    auto again = kelto::child_ca::certificates(*text);
    if (!again || *again != *read) __builtin_trap();
  }
  return 0;
}
