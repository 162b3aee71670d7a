// One third of the management actions' readers and writers.
#include "runtime/channel/families/credential_management/action_codec.hpp"

namespace kelto::runtime_control::management {

constinit const std::array<ActionCodec, kSecondCut - kFirstCut> kActionCodecs1 =
    detail::action_codecs<kFirstCut, kSecondCut>();

}  // namespace kelto::runtime_control::management
