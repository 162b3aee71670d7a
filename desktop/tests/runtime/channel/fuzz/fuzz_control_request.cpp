// A whole control-channel request line, as a listener reads it: the envelope
// and the payload reader of the operation it names, then admission against a
// fixed session whose tokens are known here (so inputs get past admission
// and reach every family), then the family's handler. Every answer must be
// one line of one JSON object with a string "kind"; an operation that reads
// is written back and must read again to the same text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "../harness/unwired_handlers.hpp"
#include "kelto_core/json.hpp"
#include "runtime/channel/dispatch/dispatcher.hpp"
#include "runtime/channel/dispatch/session_private_control.hpp"
#include "runtime/channel/protocol/wire_request.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace {

using namespace kelto::runtime_control;

constexpr std::string_view kSession = "session-1";

// One token per lane name, each a digit repeated: the dictionary names them.
SessionTokens fixed_tokens() {
  auto token = [](char digit) { return kelto::SecretString(std::string(64, digit)); };
  return SessionTokens{token('0'), token('1'), token('2'), token('3'), token('4'),
                       token('5'), token('6'), token('7'), token('8'), token('9')};
}

struct Session {
  SessionGate gate;
  FamilyHandlers handlers = testing::unwired_handlers();
  Session() {
    gate.session_id = std::string(kSession);
    gate.tokens = fixed_tokens();
    auto control = open_session_private_control(gate.session_id);
    if (!control) __builtin_trap();
    **gate.private_control.lock("x") = std::move(*control);
  }
};

Session& session() {
  static Session* s = new Session();
  return *s;
}

void check_answer(const WireResponse& answer) {
  // An unwritable answer closes the connection without a line.
  if (!answer.writable()) return;
  const std::string& text = answer.json();
  if (text.find('\n') != std::string::npos || text.find('\r') != std::string::npos) __builtin_trap();
  auto value = kelto::json::parse(text);
  if (!value || !value->is_object()) __builtin_trap();
  const auto* kind = value->find("kind");
  if (kind == nullptr || !kind->is_string() || kind->as_string() != answer.kind()) __builtin_trap();
}

// The operation in its written object form, inside an envelope again.
void check_written_form(const WireOperation& operation) {
  std::string written;
  write_wire_operation(written, operation);
  if (written.empty() || written.front() != '{') return;
  std::string line = R"({"auth_token":"t","session_id":"s",)";
  line.append(written, 1);
  auto again = read_wire_request(line);
  if (!again || again->operation.op() != operation.op()) __builtin_trap();
  std::string rewritten;
  write_wire_operation(rewritten, again->operation);
  if (rewritten != written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  Session& s = session();
  auto request = read_wire_request(line);
  if (!request) {
    if (request.error().code() != "runtime_control_request_invalid") __builtin_trap();
    check_answer(WireResponse::rejected(request.error().code()));
    (void)named_operation(line);
    return 0;
  }
  check_written_form(request->operation);
  const Operation op = request->operation.op();
  // On its own listener, and on one that does not serve it.
  const Lane own = info(op).lane;
  const Lane other = own == Lane::runtime_control ? Lane::browser_control : Lane::runtime_control;
  check_answer(dispatch_request_on_lane(*request, s.gate, s.handlers, own));
  check_answer(dispatch_request_on_lane(std::move(*request), s.gate, s.handlers, other));
  return 0;
}
