#include "runtime/channel/families/viewer/viewer_records.hpp"

#include <cstddef>
#include <cstdint>

namespace kelto::runtime_control {

namespace {

constexpr std::array<std::string_view, std::variant_size_v<ViewerLibraryHostWire::Variant>> kHostTags = {
    ViewerLibraryHostWire::Library::tag};

// An integer tag counts the variants; it is replaced by the variant's name
// before the common tagged-union reader sees it.
void name_indexed_tag(json::Value& tag) {
  if (tag.kind() == json::Kind::unsigned_integer && tag.as_unsigned() < kHostTags.size()) {
    tag = json::Value(kHostTags[static_cast<std::size_t>(tag.as_unsigned())]);
  }
}

// Decodes the code point at `i` of text the JSON parser has already
// admitted as UTF-8, and advances `i` past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(text[at]); };
  const std::uint8_t lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + length > text.size()) length = text.size() - i;
  std::uint32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1Fu) : length == 3 ? (lead & 0x0Fu) : (lead & 0x07u);
  for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  i += length;
  return cp;
}

bool refused_character(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == '/' || cp == '\\';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Status ViewerLibraryHostWire::read_json(json::Value& v, ViewerLibraryHostWire& out) {
  if (v.is_object()) {
    // A repeated "kind" is left for the union reader to refuse.
    for (auto& member : v.as_object()) {
      if (member.key == json::tag_key<Variant>) name_indexed_tag(member.value);
    }
  } else if (v.is_array() && !v.as_array().empty()) {
    name_indexed_tag(v.as_array().front());
  }
  return json::Codec<Variant>::read(v, out.host);
}

void ViewerLibraryHostWire::write_json(std::string& out) const { json::Codec<Variant>::write(out, host); }

bool PrivateSafariProfileName::valid(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = ".json";
  if (name.empty() || name.size() > 240 || name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (std::size_t i = 0; i < kSuffix.size(); ++i) {
    if (ascii_lower(tail[i]) != kSuffix[i]) return false;
  }
  for (std::size_t i = 0; i < name.size();) {
    if (refused_character(next_code_point(name, i))) return false;
  }
  return true;
}

Status PrivateSafariProfileName::read_json(json::Value& v, PrivateSafariProfileName& out) {
  if (!v.is_string()) return fail("safari_profile_name_invalid");
  if (!valid(v.as_string())) {
    secure_wipe(v.as_string());
    return fail("safari_profile_name_invalid");
  }
  out.name_ = SecretString::take(v.as_string());
  return ok();
}

Result<std::vector<PrivateSafariProfileName>> read_safari_profile_names(json::Value& value) {
  std::vector<PrivateSafariProfileName> names;
  KELTO_TRY_STATUS(json::Codec<std::vector<PrivateSafariProfileName>>::read(value, names));
  return names;
}

namespace payload {

Status ViewerChooseSafariProfiles::read_json(json::Value& v, ViewerChooseSafariProfiles& out) {
  if (!v.is_object()) return fail("json_type_invalid");
  json::Value fields{json::Object{}};
  bool have_names = false;
  Status status = ok();
  for (auto& member : v.as_object()) {
    if (member.key != "names") {
      fields.as_object().push_back(std::move(member));
      continue;
    }
    if (have_names) {
      status = fail("json_duplicate_key");
      break;
    }
    have_names = true;
    auto names = read_safari_profile_names(member.value);
    if (!names) {
      status = fail(names.error());
      break;
    }
    out.names = std::move(*names);
  }
  if (status && !have_names) status = fail("json_missing_key");
  if (!status) {
    // The members moved out of the request are wiped with it.
    fields.wipe();
    return status;
  }
  out.fields.payload = std::move(fields);
  return ok();
}

void ViewerChooseSafariProfiles::write_json(std::string& out) const {
  out.append("{\"names\":");
  json::write_to(out, names);
  if (fields.payload.is_object()) {
    for (const auto& member : fields.payload.as_object()) {
      out.push_back(',');
      json::append_string(out, member.key);
      out.push_back(':');
      json::write_to(out, member.value);
    }
  }
  out.push_back('}');
}

Status LibraryRequest::read_json(json::Value& v, LibraryRequest& out) {
  auto tag = json::tag_of(v, "action");
  if (!tag) return fail(tag.error());
  out.action = std::string(*tag);
  out.request = std::move(v);
  return ok();
}

}  // namespace payload

}  // namespace kelto::runtime_control

namespace kelto::json {

Status Codec<runtime_control::ViewerLibraryNewKindWire>::read(Value& v, runtime_control::ViewerLibraryNewKindWire& out) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = &v.as_string();
  } else if (v.is_object() && v.as_object().size() == 1) {
    const Value& unit = v.as_object()[0].value;
    if (!unit.is_null() && !(unit.is_object() && unit.as_object().empty())) return fail("json_type_invalid");
    name = &v.as_object()[0].key;
  } else {
    return fail("json_type_invalid");
  }
  const auto& names = enum_names<runtime_control::ViewerLibraryNewKindWire>;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      out = static_cast<runtime_control::ViewerLibraryNewKindWire>(i);
      return ok();
    }
  }
  return fail("json_unknown_variant");
}

}  // namespace kelto::json
