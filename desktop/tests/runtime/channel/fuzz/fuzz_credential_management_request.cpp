// Fuzz target: a whole "credential_management" request line, the input
// standing as the value of "request", read by the channel's line reader. A
// request that reads is written back and must read again to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace {

std::string line_of(std::string_view request) {
  return R"({"auth_token":"token","session_id":"session","operation":"credential_management","request":)" +
         std::string(request) + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::runtime_control;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto read = read_wire_request(line_of(input));
  if (!read) {
    if (read.error().code() != "runtime_control_request_invalid") std::abort();
    return 0;
  }
  const auto* payload = read->operation.payload<payload::CredentialManagement>();
  if (payload == nullptr) return 0;  // the input closed the request and named another operation
  const std::string written = kelto::json::write(payload->request);
  auto again = read_wire_request(line_of(written));
  if (!again) std::abort();
  const auto* reread = again->operation.payload<payload::CredentialManagement>();
  if (reread == nullptr || kelto::json::write(reread->request) != written) std::abort();
  return 0;
}
