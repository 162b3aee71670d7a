#include "kelto_computer_use_contract/sources.hpp"

#include "kelto_computer_use_contract/canonical.hpp"

namespace kelto::computer_use {

namespace {

constexpr std::size_t kIdentifierLimit = 256;

template <class Receipt>
bool receipt_admissible(const Receipt& receipt) {
  return !validate_bounded_printable(receipt.approval_request_id, kIdentifierLimit) &&
         receipt.expires_at_unix_ms != 0;
}

}  // namespace

Status validate_optional_app_authorization_receipt(const std::optional<AppAuthorizationReceipt>& receipt) {
  if (receipt && !receipt_admissible(*receipt)) return fail("computer_receipt_invalid");
  return ok();
}

Status validate_optional_confirmation_receipt(const std::optional<ConfirmationReceipt>& receipt) {
  if (!receipt) return ok();
  if (!receipt_admissible(*receipt)) return fail("computer_receipt_invalid");
  const auto* handoff = std::get_if<HandoffConfirmationResponse>(&receipt->response);
  if (handoff != nullptr && !handoff->computer_handoff_completed) return fail("computer_receipt_invalid");
  return ok();
}

Status validate_file_source(std::string_view source_ref, const CheckedFileSource& source,
                            std::string_view scope_profile_id, std::string_view scope_chat_id) {
  for (std::string_view text :
       {source_ref, std::string_view(source.source_ref), std::string_view(source.viewer_session_id),
        std::string_view(source.sharing_grant_id), std::string_view(source.expected_revision),
        std::string_view(source.source_profile_id), std::string_view(source.source_chat_id),
        std::string_view(source.source_tab_id)}) {
    if (validate_bounded_printable(text, kIdentifierLimit)) return fail("computer_request_invalid");
  }
  if (source.source_ref != source_ref || source.source_profile_id != scope_profile_id ||
      source.source_chat_id != scope_chat_id) {
    return fail("computer_scope_invalid");
  }
  return ok();
}

}  // namespace kelto::computer_use
