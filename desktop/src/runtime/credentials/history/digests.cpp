#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>

#include "kelto_core/env.hpp"
#include "kelto_core/sha256.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/credentials/history/history.hpp"

namespace kelto::credentials::history {

namespace {

constexpr std::string_view kProfileTag = "kelto/computer-use/history/v1/profile-index";
constexpr std::string_view kWorkspaceTag = "kelto/computer-use/history/v1/workspace-index";
constexpr std::string_view kScopeTag = "kelto/computer-use/history/v1/scope/";

constexpr std::array<std::string_view, 7> kScopeKinds = {"profile", "workspace", "chat", "run",
                                                        "request", "app",       "window"};

// A text framed as its byte length (64 bits, big-endian) and its bytes.
void frame(std::string& out, std::string_view text) {
  const auto length = static_cast<std::uint64_t>(text.size());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xFF));
  out.append(text);
}

bool checked_text(std::string_view text, std::size_t max_bytes) {
  if (text.empty() || text.size() > max_bytes) return false;
  auto trimmed = trim_unicode_whitespace(text);
  if (!trimmed || *trimmed != text) return false;
  for (std::size_t at = 0; at < text.size();) {
    auto cp = utf8::decode(text, at);
    if (!cp) return false;
    if (cp->value < 0x20 || (cp->value >= 0x7F && cp->value <= 0x9F)) return false;
    at += cp->length;
  }
  return true;
}

std::string sha256_of(const std::string& bytes) {
  auto digest = sha256_hex(bytes);
  return digest ? *digest : std::string();
}

}  // namespace

// ---- key material

KeyMaterial::KeyMaterial(std::span<const std::uint8_t, 32> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

KeyMaterial& KeyMaterial::operator=(const KeyMaterial& other) {
  bytes_ = other.bytes_;
  return *this;
}

bool KeyMaterial::all_zero() const noexcept {
  std::uint8_t any = 0;
  for (auto byte : bytes_) any |= byte;
  return any == 0;
}

Status KeyMaterial::read_json(json::Value& v, KeyMaterial& out) {
  if (!v.is_array()) return fail("json_type_invalid");
  const auto& items = v.as_array();
  if (items.size() != out.bytes_.size()) return fail("json_array_length_invalid");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    if (!item.is_integer()) return fail("json_type_invalid");
    const auto value = item.to_u64();
    if (!value || *value > 255) return fail("json_number_out_of_range");
    out.bytes_[i] = static_cast<std::uint8_t>(*value);
  }
  return ok();
}

void KeyMaterial::write_json(std::string& out) const {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_unsigned(out, bytes_[i]);
  }
  out.push_back(']');
}

// ---- records

Status HistoryWorkspaceControl::validate(std::string_view expected_profile, std::string_view expected_workspace) const {
  if (schema_version != 1 || profile_digest != expected_profile || workspace_digest != expected_workspace ||
      !is_hex64(profile_digest) || !is_hex64(workspace_digest) || !paused) {
    return fail(kKeyInvalid);
  }
  return ok();
}

Status HistoryNamespaceRegistration::validate(std::string_view expected_profile,
                                              std::optional<std::string_view> expected_workspace,
                                              std::string_view expected_namespace) const {
  if (schema_version != 1 || profile_digest != expected_profile || history_namespace != expected_namespace ||
      !is_hex64(profile_digest) || !is_hex64(history_namespace)) {
    return fail(kKeyInvalid);
  }
  if (expected_workspace && (!workspace_digest || *workspace_digest != *expected_workspace)) return fail(kKeyInvalid);
  if (workspace_digest && !is_hex64(*workspace_digest)) return fail(kKeyInvalid);
  return ok();
}

// ---- texts and digests

std::string hex_bytes(std::span<const std::uint8_t, 32> bytes) { return to_hex(bytes); }

bool is_hex64(std::string_view text) noexcept {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

Status validate_profile_id(std::string_view profile_id) {
  if (!checked_text(profile_id, 256)) return fail(kScopeInvalid);
  return ok();
}

bool valid_identity_value(std::string_view value) { return checked_text(value, 1024); }

Status validate_workspace_identity(const WorkspaceIdentity& identity) {
  KELTO_TRY_STATUS(validate_profile_id(identity.profile_id));
  if (!valid_identity_value(identity.account_id) || !valid_identity_value(identity.tenant_id) ||
      !valid_identity_value(identity.workspace_id)) {
    return fail(kScopeInvalid);
  }
  return ok();
}

Reason map_vault_error(const Reason& reason) {
  if (reason == "credential_vault_response_invalid" || reason == "credential_record_invalid") {
    return Reason(kKeyInvalid);
  }
  return Reason(kKeyUnavailable);
}

std::string history_profile_digest(std::string_view profile_id) {
  std::string bytes(kProfileTag);
  frame(bytes, profile_id);
  return sha256_of(bytes);
}

std::string history_workspace_digest(const WorkspaceIdentity& identity) {
  std::string bytes(kWorkspaceTag);
  frame(bytes, identity.profile_id);
  frame(bytes, identity.account_id);
  frame(bytes, identity.tenant_id);
  frame(bytes, identity.workspace_id);
  return sha256_of(bytes);
}

bool scope_kind(std::string_view kind) noexcept {
  return std::find(kScopeKinds.begin(), kScopeKinds.end(), kind) != kScopeKinds.end();
}

Digest scope_digest(const KeyMaterial& material, std::string_view kind, std::span<const std::string> values) {
  std::string bytes(kScopeTag);
  frame(bytes, kind);
  for (const auto& value : values) frame(bytes, value);
  Digest out{};
  unsigned int length = 0;
  const auto key = material.bytes();
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), out.data(), &length) == nullptr) {
    out.fill(0);
  }
  return out;
}

// ---- record keys

Result<std::string> key_path(std::string_view history_namespace, std::string_view reference) {
  if (!is_hex64(history_namespace)) return fail(kScopeInvalid);
  if (!is_hex64(reference)) return fail(kKeyInvalid);
  return key_folder(history_namespace) + "/" + std::string(reference);
}

std::string key_folder(std::string_view history_namespace) {
  return "computer-use-history/" + std::string(history_namespace) + "/keys";
}

Result<std::string> registration_path(std::string_view profile_id, std::string_view history_namespace) {
  if (!is_hex64(history_namespace)) return fail(kScopeInvalid);
  return "computer-use-history/profile-index/" + history_profile_digest(profile_id) + "/namespaces/" +
         std::string(history_namespace);
}

Result<std::string> workspace_control_path(std::string_view profile_digest, std::string_view workspace_digest) {
  if (!is_hex64(profile_digest) || !is_hex64(workspace_digest)) return fail(kScopeInvalid);
  return "computer-use-history/profile-index/" + std::string(profile_digest) + "/workspace-controls/" +
         std::string(workspace_digest);
}

}  // namespace kelto::credentials::history
