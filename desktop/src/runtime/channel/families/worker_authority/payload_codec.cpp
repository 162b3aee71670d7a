// The payload readers of the worker authority family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/worker_authority/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(worker_authority)

}  // namespace kelto::runtime_control
