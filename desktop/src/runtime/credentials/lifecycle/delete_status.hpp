#pragma once

// What the paired phone hears when it asks about one of its delete
// requests. The broker validates the request's binding, takes its state lock
// and hands over its journals (none when the session runs without them);
// these answers never look at the broker's shut-down flag.
//
// Reason codes: "credential_revocation_storage_unavailable" and the receipt
// stores' and journal's, passed through.

#include <functional>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"
#include "runtime/credentials/lifecycle/revocation_store.hpp"

namespace kelto::credentials::lifecycle {

struct MobileDeleteStatus {
  std::string request_id;
  std::string status;
  std::string reason_code;

  friend bool operator==(const MobileDeleteStatus&, const MobileDeleteStatus&) = default;

  static constexpr auto keys = json::keys(json::required("requestId", &MobileDeleteStatus::request_id),
                                          json::required("status", &MobileDeleteStatus::status),
                                          json::required("reasonCode", &MobileDeleteStatus::reason_code));
};

// A saved login: pending while the journaled deletion of this very request
// is a head, else not started (the request was accepted but its intent was
// never recorded).
[[nodiscard]] Result<MobileDeleteStatus> password_delete_status(const RevocationStore* store,
                                                                const MobileReceiptRow& row,
                                                                std::string_view request_id);

// Whether the record a contact or structured request names still exists
// (any version); the broker answers it from its active session.
using RecordStillExists = std::function<Result<bool>()>;

// A contact or structured record: pending while the record exists; once it
// is gone the receipt is closed here and the answer is deleted.
[[nodiscard]] Result<MobileDeleteStatus> record_delete_status(RevocationStore* store, ReceiptFamily family,
                                                              const MobileReceiptRow& row,
                                                              std::string_view request_kind,
                                                              std::string_view request_id,
                                                              const RecordStillExists& still_exists);

}  // namespace kelto::credentials::lifecycle
