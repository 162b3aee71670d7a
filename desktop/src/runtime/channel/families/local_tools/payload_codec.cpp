// The payload readers of the local tools family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/local_tools/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(local_tools)

}  // namespace kelto::runtime_control
