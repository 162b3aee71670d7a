#include "runtime/credentials/lifecycle/delete_status.hpp"

namespace kelto::credentials::lifecycle {

namespace {

MobileDeleteStatus answer(std::string_view request_id, std::string_view status, std::string_view code) {
  return MobileDeleteStatus{std::string(request_id), std::string(status), std::string(code)};
}

MobileDeleteStatus settled(std::string_view request_id, ReceiptLookup lookup) {
  if (lookup == ReceiptLookup::none) return answer(request_id, "not_found", "credential_mobile_delete_not_found");
  return answer(request_id, "deleted", "credential_deleted");
}

}  // namespace

Result<MobileDeleteStatus> password_delete_status(const RevocationStore* store, const MobileReceiptRow& row,
                                                  std::string_view request_id) {
  if (store == nullptr) return fail(kRevocationStorageUnavailable);
  const auto lookup = KELTO_TRY(store->receipts(ReceiptFamily::password).state_kind(row, "password"));
  if (lookup != ReceiptLookup::accepted) return settled(request_id, lookup);
  const auto heads = KELTO_TRY(store->heads());
  for (const auto& head : heads) {
    if (head.operation_id == row.request_digest && head.mobile_request_digest == row.request_digest) {
      return answer(request_id, "pending", "credential_deletion_pending");
    }
  }
  return answer(request_id, "not_started", "credential_mobile_delete_not_started");
}

Result<MobileDeleteStatus> record_delete_status(RevocationStore* store, ReceiptFamily family,
                                                const MobileReceiptRow& row, std::string_view request_kind,
                                                std::string_view request_id, const RecordStillExists& still_exists) {
  if (store == nullptr) return fail(kRevocationStorageUnavailable);
  auto& receipts = store->receipts(family);
  const auto lookup = KELTO_TRY(receipts.state_kind(row, request_kind));
  if (lookup != ReceiptLookup::accepted) return settled(request_id, lookup);
  if (!still_exists) return fail(kRevocationStorageUnavailable);
  if (KELTO_TRY(still_exists())) return answer(request_id, "pending", "credential_deletion_pending");
  KELTO_TRY_STATUS(receipts.complete(row.request_digest));
  return answer(request_id, "deleted", "credential_deleted");
}

}  // namespace kelto::credentials::lifecycle
