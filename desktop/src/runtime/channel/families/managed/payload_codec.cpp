// The payload readers of the managed family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/managed/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(managed)

}  // namespace kelto::runtime_control
