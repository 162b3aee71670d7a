// The payload readers of the recording audio family, instantiated here and in no
// other translation unit.
#include "runtime/channel/families/recording_audio/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(recording_audio)

}  // namespace kelto::runtime_control
