#include "runtime/channel/families/managed/system_one/binding.hpp"

#include <algorithm>
#include <cmath>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {

namespace {

constexpr std::string_view kInvalid = "system_one_request_invalid";

bool accepted_pair(std::string_view model, std::string_view target) noexcept {
  if (model == kMlxModel) return target == "apple_silicon";
  if (model == kGgufModel) return target == "nvidia_cuda" || target == "apple_silicon_compat";
  return false;
}

// The answer wrapper: kind "status", the object under "system_one".
struct SystemOneAnswer {
  static constexpr std::string_view kind = "status";
  json::Value system_one;
  static constexpr auto keys = json::keys(json::required("system_one", &SystemOneAnswer::system_one));
};

}  // namespace

void set_member(json::Value& object, std::string_view key, json::Value value) {
  if (json::Value* held = object.find(key)) {
    *held = std::move(value);
  } else {
    object.push(std::string(key), std::move(value));
  }
}

bool label(std::string_view text, std::size_t max_bytes) noexcept {
  if (text.empty() || text.size() > max_bytes) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool valid_request_id(std::string_view text) noexcept { return lower_hex(text, 32); }

Result<Binding> parse_binding(std::string_view contract, const json::Value& value) {
  auto read = read_binding(value);
  if (!read) return fail(kInvalid);
  Binding binding = std::move(*read);
  if (contract != kContract) return fail(kInvalid);
  if (binding.catalog_model_id != kCatalogModel) return fail(kInvalid);
  if (binding.purpose != "find_by_meaning" && binding.purpose != "workflow_page_read") return fail(kInvalid);
  if (!label(binding.receipt, 128) || !label(binding.runtime_generation, 128)) return fail(kInvalid);
  if (!lower_hex(binding.execution_fingerprint, 64)) return fail(kInvalid);
  const Owner& o = binding.owner;
  for (const std::string* text : {&o.profile_id, &o.account_id, &o.tenant_id, &o.workspace_id}) {
    if (!label(*text, 256)) return fail(kInvalid);
  }
  if (!accepted_pair(binding.model_id, binding.runtime_target)) return fail(kInvalid);
  return binding;
}

bool operator==(const Owner& a, const Owner& b) noexcept {
  return a.profile_id == b.profile_id && a.account_id == b.account_id && a.tenant_id == b.tenant_id &&
         a.workspace_id == b.workspace_id;
}

bool operator==(const Binding& a, const Binding& b) noexcept {
  return a.receipt == b.receipt && a.owner == b.owner && a.catalog_model_id == b.catalog_model_id &&
         a.model_id == b.model_id && a.runtime_target == b.runtime_target &&
         a.runtime_generation == b.runtime_generation && a.execution_fingerprint == b.execution_fingerprint &&
         a.purpose == b.purpose;
}

json::Value serialize(const Owner& owner) {
  json::Value object = json::Object{};
  object.push("profile_id", owner.profile_id);
  object.push("account_id", owner.account_id);
  object.push("tenant_id", owner.tenant_id);
  object.push("workspace_id", owner.workspace_id);
  return object;
}

json::Value base(const Binding& binding) {
  json::Value object = json::Object{};
  object.push("receipt", binding.receipt);
  object.push("owner", serialize(binding.owner));
  object.push("catalog_model_id", binding.catalog_model_id);
  object.push("model_id", binding.model_id);
  object.push("runtime_target", binding.runtime_target);
  object.push("runtime_generation", binding.runtime_generation);
  object.push("execution_fingerprint", binding.execution_fingerprint);
  return object;
}

json::Value serialize(const Binding& binding) {
  json::Value object = base(binding);
  object.push("purpose", binding.purpose);
  return object;
}

std::string canonical_json_bytes(const json::Value& value) {
  // Neither refusal of the sorted writer is enabled, so it always writes.
  auto text = json::write_sorted(value, json::SortedWriteOptions{
                                            .escape_from = 0x7F, .allow_fractional = true, .refuse_duplicates = false});
  return text ? std::move(*text) : std::string("null");
}

std::string digest(const json::Value& value) {
  std::string bytes = canonical_json_bytes(value);
  auto hex = sha256_hex(bytes);
  std::fill(bytes.begin(), bytes.end(), '\0');
  // The hash only fails when the crypto library cannot start at all; an
  // empty text then matches no fingerprint.
  return hex.value_or(std::string());
}

std::string request_fingerprint(const Binding& binding, const json::Value& request) {
  auto member = [&](std::string_view key) {
    const json::Value* found = request.find(key);
    return found != nullptr ? *found : json::Value();
  };
  json::Value object = json::Object{};
  object.push("model_id", binding.model_id);
  object.push("purpose", binding.purpose);
  object.push("state", member("state"));
  object.push("questions", member("questions"));
  object.push("context_tokens", kContextTokens);
  object.push("truncate", false);
  return digest(object);
}

WireResponse reply(const Binding& binding, json::Value answer) {
  if (!answer.is_object()) answer = json::Object{};
  set_member(answer, "contract", std::string(kContract));
  set_member(answer, "binding", serialize(binding));
  return WireResponse::of(SystemOneAnswer{std::move(answer)});
}

Result<std::vector<double>> probability_list(const json::Value& object) {
  constexpr std::string_view kUnqualified = "system_one_local_engine_unqualified";
  if (!object.is_object()) return fail(kUnqualified);
  std::vector<const json::Member*> members;
  members.reserve(object.as_object().size());
  for (const auto& member : object.as_object()) members.push_back(&member);
  std::ranges::stable_sort(members, [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
  std::vector<double> values;
  values.reserve(members.size());
  for (const json::Member* member : members) {
    auto number = member->value.is_number() ? member->value.to_double() : std::nullopt;
    if (!number || !std::isfinite(*number) || *number < 0.0 || *number > 1.0) return fail(kUnqualified);
    values.push_back(*number);
  }
  return values;
}

}  // namespace kelto::runtime_control::managed::system_one
