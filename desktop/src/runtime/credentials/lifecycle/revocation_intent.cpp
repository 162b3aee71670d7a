#include "runtime/credentials/lifecycle/revocation_intent.hpp"

#include <vector>

#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials::lifecycle {

namespace {

std::unexpected<Reason> storage_unavailable() { return fail(kRevocationStorageUnavailable); }

std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::string journal_record_name(std::string_view id, bool second) {
  std::string name(id);
  name += second ? ".1.json" : ".0.json";
  return name;
}

Result<RevocationIntent> RevocationIntent::create(const CredentialOwner& owner, std::string_view credential_id,
                                                  std::uint64_t expected_version, Action action,
                                                  bool confirmed_forget_rotation) {
  return create(owner, credential_id, expected_version, action, confirmed_forget_rotation, system_entropy());
}

Result<RevocationIntent> RevocationIntent::create(const CredentialOwner& owner, std::string_view credential_id,
                                                  std::uint64_t expected_version, Action action,
                                                  bool confirmed_forget_rotation, const EntropySource& entropy) {
  if (!lower_hex_id(credential_id) || !usable_version(expected_version)) {
    return fail("credential_version_conflict");
  }
  // "profiles/" P "/owners/" O "/accounts"
  const auto prefix = KELTO_TRY(owner.prefix());
  const auto parts = segments(prefix);
  if (parts.size() != 5) return fail("credential_owner_unavailable");
  RevocationIntent intent;
  intent.profile_hash = std::string(parts[1]);
  intent.owner_hash = std::string(parts[3]);
  intent.credential_id = std::string(credential_id);
  intent.expected_version = expected_version;
  intent.operation_id = KELTO_TRY(fresh_id(entropy));
  intent.action = action;
  intent.confirmed_forget_rotation = confirmed_forget_rotation;
  if (!intent.validate()) return storage_unavailable();
  return intent;
}

Status RevocationIntent::validate() const {
  const bool valid =
      schema_version == 1 && lower_hex_id(profile_hash) && lower_hex_id(owner_hash) && lower_hex_id(credential_id) &&
      lower_hex_id(operation_id) &&
      (!supersedes_operation_id ||
       (lower_hex_id(*supersedes_operation_id) && *supersedes_operation_id != operation_id)) &&
      usable_version(expected_version) && (!confirmed_forget_rotation || is_deletion()) &&
      (!mobile_request_digest ||
       (is_deletion() && lower_hex_id(*mobile_request_digest) && *mobile_request_digest == operation_id));
  if (!valid) return storage_unavailable();
  return ok();
}

std::string RevocationIntent::account_path() const {
  return "profiles/" + profile_hash + "/owners/" + owner_hash + "/accounts/" + credential_id;
}

std::string RevocationIntent::record_name() const {
  return journal_record_name(operation_id, confirmed_forget_rotation);
}

std::string RevocationIntent::body() const { return json::write(*this); }

bool agrees_except_confirmation(const RevocationIntent& a, const RevocationIntent& b) {
  RevocationIntent copy = b;
  copy.confirmed_forget_rotation = a.confirmed_forget_rotation;
  return a == copy;
}

Result<RevocationIntent> read_intent(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return storage_unavailable();
  RevocationIntent intent;
  if (!json::Codec<RevocationIntent>::read(*parsed, intent)) return storage_unavailable();
  KELTO_TRY_STATUS(intent.validate());
  return intent;
}

}  // namespace kelto::credentials::lifecycle
