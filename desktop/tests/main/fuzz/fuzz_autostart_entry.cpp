// Fuzz target: an autostart entry as the person may have left or edited it.
// An entry read as ours names an executable; the entry written for that
// executable must read back as ours, enabled, naming the same one.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "main/integration/desktop_background.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace bg = kelto::desktop_background;
  auto owned = bg::owned_entry(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!owned) return 0;
  auto written = bg::autostart_entry(owned->executable);
  if (!written) return 0;  // an executable the entry format cannot carry
  auto again = bg::owned_entry(*written);
  if (!again || again->executable != owned->executable || again->disabled) std::abort();
  return 0;
}
