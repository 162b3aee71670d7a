// The payload readers of the viewer library family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/viewer_library/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(viewer_library)

}  // namespace kelto::runtime_control
