// The browser, scheduling and gateway answers are declarations only: the
// common record writer applies their member order and absence rules.
#include "runtime/channel/families/browser/browser_responses.hpp"

#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control {

static_assert(ResponseRecord<BrowserHostResponse> && ResponseRecord<GatewayResponse> &&
              ResponseRecord<ChromeNativeHostResponse>);

}  // namespace kelto::runtime_control
