// The durable, gateway and relay payloads are declarations only; the common
// record reader applies their rules. This unit pins what the dispatcher
// relies on.
#include "runtime/channel/families/durable/payloads.hpp"
#include "runtime/channel/families/gateway/payloads.hpp"

#include <type_traits>

namespace kelto::runtime_control {

static_assert(std::is_same_v<payload_t<Operation::relay_bind>, payload_t<Operation::relay_check>>,
              "the relay operations share one payload");
static_assert(std::is_same_v<payload_t<Operation::persist_wake_up_run_claim>,
                             payload_t<Operation::renew_wake_up_run_lease>>);

}  // namespace kelto::runtime_control
