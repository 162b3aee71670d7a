// The payload readers of the credential management family, instantiated here and in no
// other translation unit; the actions' own readers and writers are in the
// action_codec units.
#include <algorithm>
#include <cstddef>

#include "runtime/channel/families/credential_management/action_codec.hpp"
#include "runtime/channel/families/credential_management/payloads.hpp"
#include "runtime/channel/protocol/payload_codec.hpp"

namespace kelto::runtime_control {

KELTO_FAMILY_PAYLOAD_CODEC(credential_management)

}  // namespace kelto::runtime_control

namespace kelto::json {

Status Codec<runtime_control::ManagementRequest>::read(Value& v, runtime_control::ManagementRequest& out) {
  using runtime_control::management::kActions;
  auto tag = tag_of(v, tag_key<runtime_control::ManagementRequest>);
  if (!tag) return fail(tag.error());
  // The index is found before reading, which moves the tag's text out.
  const auto* at = std::find(kActions.begin(), kActions.end(), *tag);
  if (at == kActions.end()) return fail("json_unknown_variant");
  return runtime_control::management::action_codec(static_cast<std::size_t>(at - kActions.begin())).read(v, out);
}

void Codec<runtime_control::ManagementRequest>::write(std::string& out,
                                                      const runtime_control::ManagementRequest& request) {
  runtime_control::management::action_codec(request.index()).write(out, request);
}

}  // namespace kelto::json
