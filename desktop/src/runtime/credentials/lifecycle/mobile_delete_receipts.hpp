#pragma once

// Receipts of the paired phone's delete requests, one store per family of
// records. A request is taken on once ("accepted") and closed once
// ("deleted"); both records are write-once and stay until the profile is
// purged, so a replayed request is refused and a late status query still
// gets the answer.
//
// Reason codes: "credential_mobile_delete_storage_unavailable",
// "credential_mobile_delete_request_conflict",
// "credential_mobile_delete_request_replayed".

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/content_free_journal.hpp"
#include "runtime/credentials/lifecycle/revocation_intent.hpp"

namespace kelto::credentials::lifecycle {

enum class ReceiptState : std::uint8_t { accepted, deleted };

}  // namespace kelto::credentials::lifecycle

template <>
inline constexpr auto kelto::json::enum_names<kelto::credentials::lifecycle::ReceiptState> =
    std::array<std::string_view, 2>{"accepted", "deleted"};

namespace kelto::credentials::lifecycle {

inline constexpr char kMobileDeleteStorageUnavailable[] = "credential_mobile_delete_storage_unavailable";

struct MobileReceiptRow {
  std::uint32_t schema_version = 1;
  std::string request_digest;
  std::string profile_hash;
  std::string owner_hash;
  std::string pairing_hash;
  std::string account_ref;
  std::uint64_t expected_version = 0;
  ReceiptState status = ReceiptState::accepted;

  friend bool operator==(const MobileReceiptRow&, const MobileReceiptRow&) = default;

  // Every field but the state.
  [[nodiscard]] bool same_binding(const MobileReceiptRow& other) const;
  // Schema 1, five digests of 64 lower-case hex, a usable version.
  [[nodiscard]] bool well_formed() const;

  static constexpr auto keys = json::keys(json::required("schema_version", &MobileReceiptRow::schema_version),
                                          json::required("request_digest", &MobileReceiptRow::request_digest),
                                          json::required("profile_hash", &MobileReceiptRow::profile_hash),
                                          json::required("owner_hash", &MobileReceiptRow::owner_hash),
                                          json::required("pairing_hash", &MobileReceiptRow::pairing_hash),
                                          json::required("account_ref", &MobileReceiptRow::account_ref),
                                          json::required("expected_version", &MobileReceiptRow::expected_version),
                                          json::required("status", &MobileReceiptRow::status));
  static constexpr auto positional = json::Positional::exact_length;
};

// A stored row (object or the eight values as an array) that is well formed.
[[nodiscard]] Result<MobileReceiptRow> read_receipt_row(std::string_view bytes);

// What a status query learns of a binding.
enum class ReceiptLookup : std::uint8_t { none = 0, accepted = 1, deleted = 2 };

// The structured autofill categories, by the phone's category index: the
// structured family's request kinds, and the folders a profile purge empties.
inline constexpr std::array<std::string_view, 4> kStructuredKinds{"payments", "identity_documents", "vehicles",
                                                                  "travel"};

class MobileDeleteReceipts {
 public:
  static constexpr std::size_t kMaxRows = 2048;

  // `kind` is "password", "contact" or "structured"; the store's records are
  // loaded and cross-checked before anything is answered.
  [[nodiscard]] static Result<MobileDeleteReceipts> open_kind(const std::filesystem::path& state_root,
                                                              std::string_view kind);
  // Where a kind's journal lives under the state root.
  [[nodiscard]] static std::optional<std::string_view> directory_of(std::string_view kind);

  [[nodiscard]] static bool accepts_kind(std::string_view store_kind, std::string_view request_kind);

  // `row` is the binding's row (state accepted), as its request computed it.
  [[nodiscard]] Result<ReceiptLookup> state_kind(const MobileReceiptRow& row, std::string_view request_kind) const;
  [[nodiscard]] Result<std::string> accept_kind(const MobileReceiptRow& row, std::string_view request_kind);
  [[nodiscard]] Status complete(std::string_view request_digest);
  [[nodiscard]] Status remove_profile(std::string_view profile_hash);
  [[nodiscard]] bool matches_revocation(const RevocationIntent& intent) const;

  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
  [[nodiscard]] const std::map<std::string, MobileReceiptRow, std::less<>>& rows() const noexcept { return rows_; }
  [[nodiscard]] bool completed(std::string_view digest) const { return completed_.contains(digest); }

  // Tests stop the process at each step of a journal write or removal.
  void set_step_hook(std::function<void()> hook);

 private:
  MobileDeleteReceipts(platform::ContentFreeJournal journal, std::string kind)
      : journal_(std::move(journal)), kind_(std::move(kind)) {}
  void step() const {
    if (step_hook_) step_hook_();
  }

  platform::ContentFreeJournal journal_;
  std::string kind_;
  std::map<std::string, MobileReceiptRow, std::less<>> rows_;
  std::set<std::string, std::less<>> completed_;
  std::function<void()> step_hook_;
};

}  // namespace kelto::credentials::lifecycle
