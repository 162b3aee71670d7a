#include <limits>

#include "runtime/credentials/vault/answer_types.hpp"
#include "runtime/credentials/vault/vault_session.hpp"

namespace kelto::credentials::vault {

namespace {

// The answer of a typed read: the record stays a raw value here and goes to
// the record type's reader, so this envelope is read once for every type.
struct RawVersioned {
  json::Value data;  // the record: wiped however reading ends
  Version metadata;
  RawVersioned() = default;
  RawVersioned(RawVersioned&&) noexcept = default;
  RawVersioned& operator=(RawVersioned&&) noexcept = default;
  ~RawVersioned() { data.wipe(); }
  static Status read_json(json::Value& v, RawVersioned& out);
  void write_json(std::string&) const {}
};

// `data` and `metadata` once each, in any order, other members skipped; or
// the array of the two.
Status RawVersioned::read_json(json::Value& v, RawVersioned& out) {
  json::Value* data = nullptr;
  json::Value* metadata = nullptr;
  if (v.is_object()) {
    for (auto& member : v.as_object()) {
      json::Value** slot = member.key == "data" ? &data : member.key == "metadata" ? &metadata : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr) return fail("json_duplicate_key");
      *slot = &member.value;
    }
  } else if (v.is_array()) {
    auto& items = v.as_array();
    if (items.size() != 2) return fail("json_array_length_invalid");
    data = &items[0];
    metadata = &items[1];
  } else {
    return fail("json_type_invalid");
  }
  if (data == nullptr || metadata == nullptr) return fail("json_missing_key");
  KELTO_TRY_STATUS(json::Codec<Version>::read(*metadata, out.metadata));
  out.data = std::move(*data);
  return ok();
}

}  // namespace

Status validate_record_key(std::string_view key, bool folder) {
  constexpr std::string_view kInvalid = "credential_vault_request_invalid";
  if (folder && key.ends_with('/')) key.remove_suffix(1);
  if (key.empty()) return fail(kInvalid);
  std::size_t start = 0;
  for (;;) {
    const auto slash = key.find('/', start);
    const auto segment = key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return fail(kInvalid);
    if (segment.find_first_of("?#% ") != std::string_view::npos) return fail(kInvalid);
    if (slash == std::string_view::npos) return ok();
    start = slash + 1;
  }
}

std::string mount_path(std::string_view area, std::string_view key) {
  std::string path("/v1/");
  path.append(kMount).append("/").append(area).append("/").append(key);
  return path;
}

Result<std::optional<std::uint64_t>> VaultSession::read_raw(std::string_view key, const AnswerReader& read_record) {
  KELTO_TRY_STATUS(validate_record_key(key));
  KELTO_TRY_STATUS(renew_if_due());
  std::optional<std::uint64_t> version;
  auto found = vault_.request<Data<RawVersioned>>(token_.reveal(), "GET", mount_path("data", key));
  if (!found) return std::unexpected(std::move(found).error());
  if (!*found) return version;
  RawVersioned& answer = (*found)->data;
  const Status read = read_record(answer.data);
  if (!read) return fail("credential_vault_response_invalid");
  version = answer.metadata.version;
  return version;
}

Result<std::uint64_t> VaultSession::write_raw(std::string_view key, std::uint64_t expected,
                                              const std::function<bool(std::string&)>& write_record) {
  if (expected == std::numeric_limits<std::uint64_t>::max()) return fail("credential_version_conflict");
  KELTO_TRY_STATUS(validate_record_key(key));
  KELTO_TRY_STATUS(renew_if_due());
  std::string body;
  struct Wipe {
    std::string& b;
    ~Wipe() { secure_wipe(b); }
  } wipe{body};
  // The reserve keeps the writer from leaving earlier, unwiped copies of a
  // record behind as the buffer grows.
  body.reserve(kWriteBodyReserve);
  body.append("{\"options\":{\"cas\":");
  json::append_unsigned(body, expected);
  body.append("},\"data\":");
  if (!write_record(body)) return fail("credential_record_invalid");
  body.push_back('}');
  auto written = vault_.request<Data<Version>>(token_.reveal(), "POST", mount_path("data", key), body);
  after_write();
  if (!written) return std::unexpected(std::move(written).error());
  if (!*written) return fail("credential_vault_response_invalid");
  if ((*written)->data.version != expected + 1) return fail("credential_vault_outcome_unknown");
  return expected + 1;
}

}  // namespace kelto::credentials::vault
