#include "kelto_core/env.hpp"

#include <algorithm>
#include <cstdint>

#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"

extern char** environ;

namespace kelto {

Environment Environment::from_process() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  auto env = from_entries(entries);
  for (auto& entry : entries) secure_wipe(entry);
  return env;
}

Environment Environment::from_entries(const std::vector<std::string>& entries) {
  Environment env;
  for (const auto& entry : entries) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(entry.data(), eq);
    if (env.contains(name)) continue;
    env.entries_.emplace_back(std::string(name), entry.substr(eq + 1));
  }
  return env;
}

Environment::~Environment() {
  for (auto& [name, value] : entries_) secure_wipe(value);
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

void Environment::set(std::string_view name, std::string_view value) {
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      secure_wipe(existing);
      existing.assign(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

bool Environment::remove(std::string_view name) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& entry) { return entry.first == name; });
  if (it == entries_.end()) return false;
  secure_wipe(it->second);
  entries_.erase(it);
  return true;
}

Environment::Block::Block(const Environment& env) {
  strings_.reserve(env.entries_.size());
  for (const auto& [name, value] : env.entries_) strings_.push_back(name + "=" + value);
  pointers_.reserve(strings_.size() + 1);
  for (auto& s : strings_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

Environment::Block::~Block() {
  for (auto& s : strings_) secure_wipe(s);
}

namespace {

bool is_unicode_whitespace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::optional<std::string> trim_unicode_whitespace(std::string_view text) {
  std::size_t first_kept = std::string_view::npos;
  std::size_t end_kept = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = utf8::decode(text, i);
    if (!cp) return std::nullopt;
    if (!is_unicode_whitespace(cp->value)) {
      if (first_kept == std::string_view::npos) first_kept = i;
      end_kept = i + cp->length;
    }
    i += cp->length;
  }
  if (first_kept == std::string_view::npos) return std::string();
  return std::string(text.substr(first_kept, end_kept - first_kept));
}

namespace desktop_release {

std::optional<std::string> trimmed_env_var(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::nullopt;
  auto trimmed = trim_unicode_whitespace(*value);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  return trimmed;
}

}  // namespace desktop_release
}  // namespace kelto
