#include "main/integration/preference_file.hpp"

#include <unistd.h>

#include "kelto_core/files.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::preference_file {

std::optional<std::string> read_bounded(const std::filesystem::path& path) {
  auto bytes = files::read_bounded(path, kMaxBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 2, ' '); }

void pretty_to(std::string& out, const json::Value& value, int depth) {
  if (value.is_object()) {
    const auto& members = value.as_object();
    if (members.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    for (std::size_t i = 0; i < members.size(); ++i) {
      indent(out, depth + 1);
      json::append_string(out, members[i].key);
      out += ": ";
      pretty_to(out, members[i].value, depth + 1);
      if (i + 1 < members.size()) out += ",";
      out += "\n";
    }
    indent(out, depth);
    out += "}";
  } else if (value.is_array()) {
    const auto& items = value.as_array();
    if (items.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
      indent(out, depth + 1);
      pretty_to(out, items[i], depth + 1);
      if (i + 1 < items.size()) out += ",";
      out += "\n";
    }
    indent(out, depth);
    out += "]";
  } else {
    json::write_to(out, value);
  }
}

}  // namespace

std::string pretty(const json::Value& value) {
  std::string out;
  pretty_to(out, value, 0);
  return out;
}

Status write_private(const std::filesystem::path& path, std::string_view bytes) {
  auto parent = path.parent_path();
  auto folder = platform::PrivateFolder::open_existing(parent.empty() ? "." : parent, platform::Links::follow);
  if (!folder) return fail("preference_write_failed");
  if (!folder->write_atomic(path.filename().string(), bytes)) return fail("preference_write_failed");
  return ok();
}

}  // namespace kelto::preference_file
