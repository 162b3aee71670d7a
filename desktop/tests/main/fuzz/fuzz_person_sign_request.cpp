// Fuzz target: the "request" argument of the person signing command, as a
// page sends it. A request that reads is written back and must read again to
// the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/commands/person_commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelto::person_commands::PersonSignRequest;
  namespace json = kelto::json;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  PersonSignRequest request;
  if (!json::Codec<PersonSignRequest>::read(*value, request)) return 0;
  std::string written;
  json::Codec<PersonSignRequest>::write(written, request);
  auto again = json::parse(written);
  PersonSignRequest reread;
  if (!again || !json::Codec<PersonSignRequest>::read(*again, reread)) std::abort();
  std::string rewritten;
  json::Codec<PersonSignRequest>::write(rewritten, reread);
  if (rewritten != written) std::abort();
  return 0;
}
