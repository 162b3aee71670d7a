// The DNS worker's two lines: the request a worker reads from its standard
// input, and the reply the desktop reads from the worker, both bytes from
// another process. What reads must write back and read again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "runtime/terminal/network_proxy/dns_worker.hpp"

namespace {

template <class T>
void round_trip(std::string_view bytes) {
  auto record = kelto::json::read_text<T>(bytes);
  if (!record) return;
  auto again = kelto::json::read_text<T>(kelto::json::write(*record));
  if (!again || kelto::json::write(*again) != kelto::json::write(*record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  round_trip<kelto::network_proxy::LookupRequest>(bytes);
  round_trip<kelto::network_proxy::LookupReply>(bytes);
  // Every address the desktop takes from a reply writes back in a form it
  // takes again.
  if (auto address = kelto::network_policy::parse_address(bytes)) {
    if (kelto::network_policy::parse_address(kelto::network_policy::canonical_address(*address)) != address) {
      std::abort();
    }
  }
  return 0;
}
