// Fuzz target: the secret store's raw answers, through the one decoder, with
// a reader that takes any JSON value and one that refuses every value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/credentials/vault/response_decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials::vault;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  (void)decode_response_inner(answer, [](kelto::json::Value&) { return kelto::ok(); }, NotFound::absent);
  (void)decode_response_inner(answer, [](kelto::json::Value&) { return kelto::Status(kelto::fail("refused")); },
                              NotFound::error);
  (void)read_decimal(answer);
  return 0;
}
