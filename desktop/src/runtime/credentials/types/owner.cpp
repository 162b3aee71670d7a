#include "runtime/credentials/types/owner.hpp"

#include <array>
#include <cstdint>
#include <string_view>

#include "kelto_core/sha256.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

bool valid_owner_field(std::string_view field) noexcept {
  if (field.empty() || field.size() > kMaxOwnerFieldBytes) return false;
  if (padded_with_white_space(field)) return false;
  for (std::size_t at = 0; at < field.size();) {
    auto cp = utf8::decode(field, at);
    if (!cp) return false;
    if (cp->value <= 0x1F || (cp->value >= 0x7F && cp->value <= 0x9F)) return false;
    at += cp->length;
  }
  return true;
}

bool feed_with_length(Sha256& digest, std::string_view field) noexcept {
  std::array<std::uint8_t, 8> length{};
  auto size = static_cast<std::uint64_t>(field.size());
  for (std::size_t i = 0; i < length.size(); ++i) {
    length[length.size() - 1 - i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return digest.update(length.data(), length.size()) && digest.update(field);
}

}  // namespace

Status CredentialOwner::validate() const {
  for (const std::string* field : {&profile_id, &account_id, &tenant_id, &workspace_id}) {
    if (!valid_owner_field(*field)) return fail("credential_owner_invalid");
  }
  return ok();
}

Result<std::string> CredentialOwner::prefix() const {
  KELTO_TRY_STATUS(validate());
  auto profile = sha256_hex(profile_id);
  Sha256 digest;
  bool fed = digest.ready();
  for (const std::string* field : {&profile_id, &account_id, &tenant_id, &workspace_id}) {
    fed = fed && feed_with_length(digest, *field);
  }
  auto owner = fed ? digest.finish() : std::nullopt;
  if (!profile || !owner) return fail("credential_owner_unavailable");
  std::string out;
  out.reserve(kOwnerPrefixLength);
  out.append("profiles/").append(*profile).append("/owners/").append(*owner).append("/accounts");
  return out;
}

}  // namespace kelto::credentials
