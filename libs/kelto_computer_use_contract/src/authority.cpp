#include "kelto_computer_use_contract/authority.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>

#include "kelto_computer_use_contract/canonical.hpp"

namespace kelto::computer_use {

namespace {

constexpr std::size_t kIdentifierLimit = 256;
constexpr std::size_t kSearchLimit = 160;
constexpr std::size_t kNonceDigits = 32;
constexpr std::string_view kArtifactPrefix = "computer_recording_";

bool is_lower_hex(std::string_view text, std::size_t digits) noexcept {
  return text.size() == digits && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The identity keys of each key list, in key order. Overload resolution picks
// the most derived shape, so an operation's own keys never hide its owners.
struct Identity {
  std::array<std::string_view, 6> keys{};
  std::size_t count = 0;
  Identity() = default;
  Identity(std::initializer_list<std::string_view> list) : count(list.size()) {
    std::ranges::copy(list, keys.begin());
  }
  [[nodiscard]] auto begin() const { return keys.begin(); }
  [[nodiscard]] auto end() const { return keys.begin() + static_cast<std::ptrdiff_t>(count); }
};

Identity identity_of(const AuthorityKeys&) { return {}; }
Identity identity_of(const SetEnabledKeys& r) { return {r.profile_id}; }
Identity identity_of(const RevokeAuthorizationKeys& r) { return {r.profile_id, r.canonical_identity}; }
Identity identity_of(const RunKeys& r) { return {r.profile_id, r.chat_id, r.run_id}; }
Identity identity_of(const OpenHandoffAppKeys& r) {
  return {r.profile_id, r.chat_id, r.run_id, r.approval_request_id};
}
Identity identity_of(const HistoryProfileKeys& r) {
  return {r.profile_id, r.account_id, r.tenant_id, r.workspace_id};
}
Identity identity_of(const HistoryChatKeys& r) {
  return {r.profile_id, r.account_id, r.tenant_id, r.workspace_id, r.chat_id};
}
Identity identity_of(const HistoryRunKeys& r) {
  return {r.profile_id, r.account_id, r.tenant_id, r.workspace_id, r.chat_id, r.run_id};
}

bool within_bounds(const AuthorityKeys&) { return true; }
bool within_bounds(const HistoryQueryKeys& r) {
  if (r.limit < 1 || r.limit > 200) return false;
  if (r.before_sequence && *r.before_sequence == 0) return false;
  if (r.search && validate_bounded_printable(*r.search, kSearchLimit)) return false;
  if (r.result_filter && *r.result_filter != "confirmed" && *r.result_filter != "attention") return false;
  return true;
}
bool within_bounds(const HistoryQualificationKeys& r) { return is_lower_hex(r.qualification_nonce, kNonceDigits); }
bool within_bounds(const RecordingPollKeys& r) { return r.limit >= 1 && r.limit <= 100; }
bool within_bounds(const RecordingHandoffAckKeys& r) { return is_recording_artifact_id(r.recording_artifact_id); }

}  // namespace

bool is_recording_artifact_id(std::string_view text) noexcept {
  return text.starts_with(kArtifactPrefix) && is_lower_hex(text.substr(kArtifactPrefix.size()), kNonceDigits);
}

Result<ComputerAuthorityEnvelope> ComputerAuthorityEnvelope::deserialize(std::string_view text) {
  auto record = json::read_text<Record>(text);
  if (!record) return std::unexpected(std::move(record).error());
  return ComputerAuthorityEnvelope(std::move(*record));
}

Result<ComputerAuthorityEnvelope> ComputerAuthorityEnvelope::read(json::Value& value) {
  auto record = json::read<Record>(value);
  // What the reader did not take (the capability of a record refused before
  // it was reached, for one) must not outlive the refusal in the caller's tree.
  value.wipe();
  if (!record) return std::unexpected(std::move(record).error());
  return ComputerAuthorityEnvelope(std::move(*record));
}

const AuthorityKeys& ComputerAuthorityEnvelope::keys() const noexcept {
  return std::visit([](const auto& r) -> const AuthorityKeys& { return r; }, record_);
}

kelto::Status ComputerAuthorityEnvelope::validate() const {
  const AuthorityKeys& shared = keys();
  if (shared.contract_version != kContractVersion) return fail("computer_contract_version_mismatch");
  if (validate_bounded_printable(shared.request_id, kIdentifierLimit) ||
      validate_bounded_printable(shared.session_id, kIdentifierLimit)) {
    return fail("computer_request_invalid");
  }
  if (validate_bounded_printable(shared.capability.reveal(), kIdentifierLimit)) {
    return fail("computer_receipt_invalid");
  }
  return std::visit(
      [](const auto& r) -> kelto::Status {
        for (std::string_view key : identity_of(r)) {
          if (validate_bounded_printable(key, kIdentifierLimit)) return fail("computer_scope_invalid");
        }
        if (!within_bounds(r)) return fail("computer_request_invalid");
        return ok();
      },
      record_);
}

}  // namespace kelto::computer_use
