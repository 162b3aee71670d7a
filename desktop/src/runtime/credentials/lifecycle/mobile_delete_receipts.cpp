#include "runtime/credentials/lifecycle/mobile_delete_receipts.hpp"

#include <algorithm>
#include <vector>

#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::lifecycle {

namespace {

std::unexpected<Reason> storage_unavailable() { return fail(kMobileDeleteStorageUnavailable); }

std::string name_of(const MobileReceiptRow& row) {
  return journal_record_name(row.request_digest, row.status == ReceiptState::deleted);
}

Result<MobileReceiptRow> read_named(const platform::ContentFreeJournal& journal, std::string_view name) {
  auto bytes = journal.read(name);
  if (!bytes || !*bytes) return storage_unavailable();
  auto row = read_receipt_row(**bytes);
  if (!row || name_of(*row) != name) return storage_unavailable();
  return row;
}

}  // namespace

bool MobileReceiptRow::same_binding(const MobileReceiptRow& other) const {
  MobileReceiptRow copy = other;
  copy.status = status;
  return *this == copy;
}

bool MobileReceiptRow::well_formed() const {
  return schema_version == 1 && lower_hex_id(request_digest) && lower_hex_id(profile_hash) &&
         lower_hex_id(owner_hash) && lower_hex_id(pairing_hash) && lower_hex_id(account_ref) &&
         usable_version(expected_version);
}

Result<MobileReceiptRow> read_receipt_row(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return storage_unavailable();
  MobileReceiptRow row;
  if (!json::Codec<MobileReceiptRow>::read(*parsed, row) || !row.well_formed()) return storage_unavailable();
  return row;
}

std::optional<std::string_view> MobileDeleteReceipts::directory_of(std::string_view kind) {
  if (kind == "password") return "credentials/mobile-delete-receipts";
  if (kind == "contact") return "credentials/mobile-contact-delete-receipts";
  if (kind == "structured") return "credentials/mobile-structured-delete-receipts";
  return std::nullopt;
}

bool MobileDeleteReceipts::accepts_kind(std::string_view store_kind, std::string_view request_kind) {
  if (store_kind == "structured") {
    return std::find(kStructuredKinds.begin(), kStructuredKinds.end(), request_kind) != kStructuredKinds.end();
  }
  return (store_kind == "password" || store_kind == "contact") && store_kind == request_kind;
}

Result<MobileDeleteReceipts> MobileDeleteReceipts::open_kind(const std::filesystem::path& state_root,
                                                             std::string_view kind) {
  const auto directory = directory_of(kind);
  if (!directory) return storage_unavailable();
  auto journal = platform::ContentFreeJournal::open(state_root / *directory);
  if (!journal) return storage_unavailable();
  auto names = journal->names();
  if (!names) return storage_unavailable();
  MobileDeleteReceipts store(std::move(*journal), std::string(kind));
  std::vector<MobileReceiptRow> deleted;
  for (const auto& name : *names) {
    auto row = KELTO_TRY(read_named(store.journal_, name));
    if (row.status == ReceiptState::deleted) {
      if (!store.completed_.insert(row.request_digest).second) return storage_unavailable();
      deleted.push_back(std::move(row));
    } else {
      const auto digest = row.request_digest;
      if (!store.rows_.emplace(digest, std::move(row)).second) return storage_unavailable();
      if (store.rows_.size() > kMaxRows) return storage_unavailable();
    }
  }
  for (const auto& row : deleted) {
    const auto accepted = store.rows_.find(row.request_digest);
    if (accepted == store.rows_.end() || !row.same_binding(accepted->second)) return storage_unavailable();
  }
  return store;
}

Result<ReceiptLookup> MobileDeleteReceipts::state_kind(const MobileReceiptRow& row,
                                                       std::string_view request_kind) const {
  if (!accepts_kind(kind_, request_kind)) return storage_unavailable();
  const auto held = rows_.find(row.request_digest);
  if (held == rows_.end()) return ReceiptLookup::none;
  if (!held->second.same_binding(row)) return fail("credential_mobile_delete_request_conflict");
  return completed_.contains(row.request_digest) ? ReceiptLookup::deleted : ReceiptLookup::accepted;
}

Result<std::string> MobileDeleteReceipts::accept_kind(const MobileReceiptRow& row, std::string_view request_kind) {
  if (!accepts_kind(kind_, request_kind)) return storage_unavailable();
  if (rows_.contains(row.request_digest)) return fail("credential_mobile_delete_request_replayed");
  if (rows_.size() >= kMaxRows) return storage_unavailable();
  MobileReceiptRow accepted = row;
  accepted.status = ReceiptState::accepted;
  if (!accepted.well_formed() || !journal_.publish(name_of(accepted), json::write(accepted))) {
    return storage_unavailable();
  }
  auto digest = accepted.request_digest;
  rows_.emplace(digest, std::move(accepted));
  return digest;
}

Status MobileDeleteReceipts::complete(std::string_view request_digest) {
  const auto held = rows_.find(request_digest);
  if (held == rows_.end()) return storage_unavailable();
  MobileReceiptRow deleted = held->second;
  deleted.status = ReceiptState::deleted;
  if (!journal_.publish(name_of(deleted), json::write(deleted))) return storage_unavailable();
  completed_.insert(std::string(request_digest));
  return ok();
}

Status MobileDeleteReceipts::remove_profile(std::string_view profile_hash) {
  std::vector<std::string> digests;
  for (const auto& [digest, row] : rows_) {
    if (row.profile_hash == profile_hash) digests.push_back(digest);
  }
  for (const auto& digest : digests) {
    // The deleted record first: a receipt cut short here still reads as a
    // well-formed accepted one.
    if (!journal_.remove(journal_record_name(digest, true))) return storage_unavailable();
    step();
    if (!journal_.remove(journal_record_name(digest, false))) return storage_unavailable();
    step();
    completed_.erase(digest);
    rows_.erase(digest);
  }
  return ok();
}

bool MobileDeleteReceipts::matches_revocation(const RevocationIntent& intent) const {
  if (!intent.mobile_request_digest) return false;
  const auto held = rows_.find(*intent.mobile_request_digest);
  if (held == rows_.end()) return false;
  const auto& row = held->second;
  return row.request_digest == intent.operation_id && row.profile_hash == intent.profile_hash &&
         row.owner_hash == intent.owner_hash && row.account_ref == intent.credential_id &&
         row.expected_version == intent.expected_version;
}

void MobileDeleteReceipts::set_step_hook(std::function<void()> hook) {
  step_hook_ = hook;
  journal_.set_step_hook([hook = std::move(hook)](platform::ContentFreeJournal::PublishStep) {
    if (hook) hook();
  });
}

}  // namespace kelto::credentials::lifecycle
