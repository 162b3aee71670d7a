#include "runtime/terminal/network_proxy/continuation.hpp"

#include <vector>

#include "kelto_browser_contract/network_policy.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::network_proxy {

namespace {

constexpr std::string_view kRequestInvalid = "terminal_request_invalid";
constexpr std::size_t kMaxIdentifier = 256;
constexpr std::size_t kMaxAddresses = 64;

// The Unicode White_Space property.
bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool refused_character(std::uint32_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

namespace continuation {

Status identity(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier) return fail(kRequestInvalid);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return fail(kRequestInvalid);
  }
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto point = utf8::decode(text, at);
    if (!point || refused_character(point->value)) return fail(kRequestInvalid);
    if (at == 0) first = point->value;
    last = point->value;
    at += point->length;
  }
  if (white_space(first) || white_space(last)) return fail(kRequestInvalid);
  return ok();
}

bool revision_text(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace continuation

namespace {

Status identifiers(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) KELTO_TRY_STATUS(continuation::identity(text));
  return ok();
}

}  // namespace

Status validate_source(const CommandNetworkSource& source) {
  const auto& owner = source.owner;
  KELTO_TRY_STATUS(identifiers({owner.profile_id, owner.account_id, owner.tenant_id, owner.workspace_id,
                                source.runtime_session_id, source.terminal_session_id, source.run_id, source.call_id,
                                source.command_id}));
  if (!continuation::revision_text(source.native_owner_revision) || !continuation::revision_text(source.pending_id)) {
    return fail(kRequestInvalid);
  }
  if (source.port == 0) return fail(kRequestInvalid);
  const auto host = network_policy::canonical_host(source.host);
  if (!host || *host != source.host) return fail(kRequestInvalid);
  if (source.addresses.empty() || source.addresses.size() > kMaxAddresses) return fail(kRequestInvalid);
  std::vector<network_policy::IpAddress> seen;
  seen.reserve(source.addresses.size());
  for (const std::string& text : source.addresses) {
    const auto address = network_policy::parse_address(text);
    if (!address || network_policy::canonical_address(*address) != text) return fail(kRequestInvalid);
    for (const auto& earlier : seen) {
      if (earlier == *address) return fail(kRequestInvalid);
    }
    seen.push_back(*address);
  }
  return ok();
}

Status validate_admission(const CommandNetworkAdmission& admission, PolicyValidation validate_policy) {
  const auto& owner = admission.owner;
  KELTO_TRY_STATUS(identifiers({owner.profile_id, owner.account_id, owner.tenant_id, owner.workspace_id,
                                admission.runtime_session_id, admission.terminal_session_id, admission.run_id,
                                admission.command_id}));
  if (!continuation::revision_text(admission.native_owner_revision)) return fail(kRequestInvalid);
  if (admission.task_epoch && !continuation::revision_text(*admission.task_epoch)) return fail(kRequestInvalid);
  // Without the policy's own check an admission is never taken as valid.
  if (validate_policy == nullptr) return fail(kRequestInvalid);
  return validate_policy(admission.policy);
}

}  // namespace kelto::network_proxy
