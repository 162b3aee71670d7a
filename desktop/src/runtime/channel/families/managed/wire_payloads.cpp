// The managed-service payloads are declarations only; the common record
// reader applies their rules. This unit pins what the dispatcher relies on.
#include "runtime/channel/families/managed/payloads.hpp"

#include <type_traits>

namespace kelto::runtime_control {

static_assert(std::is_same_v<payload_t<Operation::start_backend>, payload_t<Operation::start_google_mcp>>,
              "the three services with secret environments share one payload");
static_assert(std::is_same_v<payload_t<Operation::start_stt>, payload_t<Operation::start_tts>>);

}  // namespace kelto::runtime_control
