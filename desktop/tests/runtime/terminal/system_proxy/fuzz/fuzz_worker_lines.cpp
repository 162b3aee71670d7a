// What crosses the system proxy worker's pipes: the reply the desktop
// decodes, the request line the worker reads, and the system's proxy list
// entries the worker turns into its answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/terminal/system_proxy/system_proxy.hpp"
#include "runtime/terminal/system_proxy/worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sp = kelto::system_proxy;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      // A proxy the desktop accepts always passes its own rule again.
      if (auto reply = sp::worker::decode_reply(bytes); reply && *reply) {
        auto again = sp::proxy_url(**reply);
        if (!again || *again != **reply) __builtin_trap();
      }
      break;
    case 1:
      if (auto request = kelto::json::read_text<sp::worker::Request>(bytes)) {
        if (auto target = sp::destination(request->url)) {
          // A normalised destination is its own normal form.
          auto again = sp::destination(target->text);
          if (!again || again->text != target->text) __builtin_trap();
        }
      }
      break;
    default: {
      std::vector<std::string> entries;
      for (std::size_t start = 0; start <= bytes.size();) {
        auto end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        entries.emplace_back(bytes.substr(start, end - start));
        start = end + 1;
      }
      (void)sp::first_entry(entries);
      break;
    }
  }
  return 0;
}
