#include "kelto_computer_use_contract/fallback.hpp"

#include "kelto_computer_use_contract/canonical.hpp"

namespace kelto::computer_use {

Status validate_fallback_authority(const KeltoFallbackAuthority& authority, const FallbackPressSubject& subject) {
  const auto invalid = [] { return fail("computer_request_invalid"); };
  for (const std::string* text : {&authority.source_call_id, &authority.profile_id, &authority.chat_id,
                                  &authority.run_id, &authority.action_id, &authority.target_id}) {
    if (validate_bounded_printable(*text, 256)) return invalid();
  }
  if (validate_bounded_printable(authority.target_label, 240)) return fail("computer_target_invalid");
  if (authority.authority_version != kFallbackAuthorityVersion ||
      authority.source_operation != kFallbackSourceOperation) {
    return invalid();
  }
  const ComputerScope* scope = subject.scope;
  if (scope == nullptr || authority.source_generation != subject.source_generation ||
      authority.profile_id != scope->profile_id || authority.chat_id != scope->chat_id ||
      authority.run_id != scope->run_id || !scope->action_id || authority.action_id != *scope->action_id ||
      authority.target_id != subject.target_id || authority.target_label != subject.target_label) {
    return invalid();
  }
  // Compared as a difference so that an expiry near the top of the range
  // cannot wrap.
  if (authority.issued_at_unix_ms == 0 || authority.expires_at_unix_ms <= authority.issued_at_unix_ms ||
      authority.expires_at_unix_ms - authority.issued_at_unix_ms > kFallbackAuthorityLifetimeMs) {
    return invalid();
  }
  return ok();
}

}  // namespace kelto::computer_use
