#include "runtime/credentials/lifecycle/mobile_delete.hpp"

#include <vector>

#include "kelto_core/sha256.hpp"
#include "runtime/credentials/lifecycle/revocation_intent.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::lifecycle {

namespace {

constexpr std::size_t kMaxPairingFieldBytes = 256;

struct KindTag {
  std::string_view kind;
  std::string_view tag;
};

constexpr std::array<KindTag, 6> kDomainTags{{
    {"password", "kelto-mobile-password-delete-v1"},
    {"contact", "kelto-mobile-contact-delete-v1"},
    {"payments", "kelto-mobile-autofill-payments-delete-v1"},
    // The tag was fixed before the category got its longer name.
    {"identity_documents", "kelto-mobile-autofill-identity-delete-v1"},
    {"vehicles", "kelto-mobile-autofill-vehicles-delete-v1"},
    {"travel", "kelto-mobile-autofill-travel-delete-v1"},
}};

bool lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hex.
bool request_id_valid(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? id[i] != '-' : !lower_hex_digit(id[i])) return false;
  }
  return true;
}

// Printable and free of spaces: the ids travel as single tokens.
bool pairing_field_valid(std::string_view field) {
  if (field.empty() || field.size() > kMaxPairingFieldBytes) return false;
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// The second and fourth segments of the owner's prefix.
struct OwnerDigests {
  std::string profile;
  std::string owner;
};

Result<OwnerDigests> owner_digests(const CredentialOwner& owner) {
  const auto prefix = KELTO_TRY(owner.prefix());
  std::vector<std::string_view> parts;
  std::string_view rest = prefix;
  for (;;) {
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.size() < 4) return fail(kMobileDeleteStorageUnavailable);
  return OwnerDigests{std::string(parts[1]), std::string(parts[3])};
}

}  // namespace

namespace mobile_delete {

std::optional<std::string> hash_fields(std::span<const std::string_view> fields) {
  Sha256 digest;
  for (const auto field : fields) {
    std::array<std::uint8_t, 8> length{};
    std::uint64_t size = field.size();
    for (std::size_t i = length.size(); i-- > 0;) {
      length[i] = static_cast<std::uint8_t>(size & 0xFF);
      size >>= 8;
    }
    digest.update(length.data(), length.size());
    digest.update(field);
  }
  return digest.finish();
}

std::optional<std::string_view> domain_tag(std::string_view kind) {
  for (const auto& entry : kDomainTags) {
    if (entry.kind == kind) return entry.tag;
  }
  return std::nullopt;
}

}  // namespace mobile_delete

Status MobileDeleteBinding::validate() const {
  KELTO_TRY_STATUS(owner.validate());
  const bool valid = lower_hex_id(account_ref) && usable_version(expected_version) && relay_binding_generation != 0 &&
                     request_id_valid(request_id) && pairing_field_valid(device_id) && pairing_field_valid(host_id) &&
                     pairing_field_valid(pairing_key_id) && pairing_field_valid(relay_scope.account_id) &&
                     pairing_field_valid(relay_scope.tenant_id) && pairing_field_valid(relay_scope.workspace_id);
  if (!valid) return fail(kMobileDeleteRequestInvalid);
  return ok();
}

Result<MobileReceiptRow> MobileDeleteBinding::row_for_kind(std::string_view kind) const {
  KELTO_TRY_STATUS(validate());
  const auto digests = KELTO_TRY(owner_digests(owner));
  const std::array<std::string_view, 6> pairing_fields{relay_scope.account_id, relay_scope.tenant_id,
                                                       relay_scope.workspace_id, device_id, host_id, pairing_key_id};
  const auto pairing = mobile_delete::hash_fields(pairing_fields);
  const auto tag = mobile_delete::domain_tag(kind);
  if (!tag) return fail(kMobileDeleteRequestInvalid);
  if (!pairing) return fail(kMobileDeleteStorageUnavailable);
  const std::array<std::string_view, 4> request_fields{*tag, digests.owner, *pairing, request_id};
  auto request = mobile_delete::hash_fields(request_fields);
  if (!request) return fail(kMobileDeleteStorageUnavailable);
  MobileReceiptRow row;
  row.request_digest = std::move(*request);
  row.profile_hash = digests.profile;
  row.owner_hash = digests.owner;
  row.pairing_hash = *pairing;
  row.account_ref = account_ref;
  row.expected_version = expected_version;
  row.status = ReceiptState::accepted;
  return row;
}

Result<std::string> MobileDeleteGrants::prepare_kind(const MobileDeleteBinding& binding, std::string_view kind,
                                                     TimePoint now, const EntropySource& entropy) {
  KELTO_TRY_STATUS(binding.validate());
  KELTO_TRY_STATUS(binding.row_for_kind(kind));
  std::erase_if(grants_, [&](const auto& entry) { return entry.second.expires_at <= now; });
  if (grants_.size() >= kMaxGrants) return fail("credential_mobile_delete_busy");
  auto id = KELTO_TRY(fresh_id(entropy));
  grants_.insert_or_assign(id, MobileDeleteGrant{binding, std::string(kind), now + kLifetime});
  return id;
}

Status MobileDeleteGrants::consume_kind(std::string_view grant_id, const MobileDeleteBinding& binding,
                                        std::string_view kind, TimePoint now) {
  const auto held = grants_.find(grant_id);
  if (held == grants_.end()) return fail("credential_mobile_delete_grant_expired");
  const MobileDeleteGrant grant = std::move(held->second);
  grants_.erase(held);
  if (now >= grant.expires_at || !(grant.binding == binding) || grant.kind != kind) {
    return fail("credential_mobile_delete_grant_mismatch");
  }
  return ok();
}

void MobileDeleteGrants::remove_profile_hash(std::string_view profile_hash) {
  std::erase_if(grants_, [&](const auto& entry) {
    const auto digest = sha256_hex(entry.second.binding.owner.profile_id);
    return digest && *digest == profile_hash;
  });
}

}  // namespace kelto::credentials::lifecycle
