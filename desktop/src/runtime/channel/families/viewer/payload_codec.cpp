// The payload readers of the viewer family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/viewer/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(viewer)

}  // namespace kelto::runtime_control
