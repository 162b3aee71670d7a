#include "kelto_computer_use_contract/chords.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include "kelto_computer_use_contract/canonical.hpp"
#include "kelto_core/text.hpp"

namespace kelto::computer_use::keyboard {

namespace {

constexpr std::size_t kMaxKeys = 8;
constexpr std::size_t kMaxKeyNameBytes = 32;

// Modifiers in their canonical order; the index is the rank.
constexpr std::array<std::string_view, 5> kModifiers = {"Control", "Option", "Shift", "Command", "Fn"};

struct Alias {
  std::string_view name;  // lower case
  std::string_view canonical;
};

constexpr Alias kAliases[] = {
    {"command", "Command"},     {"cmd", "Command"},          {"meta", "Command"},
    {"control", "Control"},     {"ctrl", "Control"},         {"option", "Option"},
    {"alt", "Option"},          {"shift", "Shift"},          {"fn", "Fn"},
    {"function", "Fn"},         {"enter", "Enter"},          {"return", "Enter"},
    {"escape", "Escape"},       {"esc", "Escape"},           {"tab", "Tab"},
    {"space", "Space"},         {"spacebar", "Space"},       {"backspace", "Backspace"},
    {"delete", "Delete"},       {"forwarddelete", "Delete"}, {"forward_delete", "Delete"},
    {"home", "Home"},           {"end", "End"},              {"pageup", "PageUp"},
    {"page_up", "PageUp"},      {"pagedown", "PageDown"},    {"page_down", "PageDown"},
    {"up", "ArrowUp"},          {"arrowup", "ArrowUp"},      {"arrow_up", "ArrowUp"},
    {"down", "ArrowDown"},      {"arrowdown", "ArrowDown"},  {"arrow_down", "ArrowDown"},
    {"left", "ArrowLeft"},      {"arrowleft", "ArrowLeft"},  {"arrow_left", "ArrowLeft"},
    {"right", "ArrowRight"},    {"arrowright", "ArrowRight"}, {"arrow_right", "ArrowRight"},
};

// Checked in this order; each is every key that must be present.
constexpr std::array<std::array<std::string_view, 3>, 6> kBlocked = {{
    {"Option", "Command", "Escape"},
    {"Control", "Command", "Q"},
    {"Shift", "Command", "Q"},
    {"Shift", "Command", "3"},
    {"Shift", "Command", "4"},
    {"Shift", "Command", "5"},
}};

std::optional<std::string> canonical_name(std::string_view lowered) {
  for (const auto& alias : kAliases) {
    if (alias.name == lowered) return std::string(alias.canonical);
  }
  if (lowered.size() == 1 && lowered[0] >= '!' && lowered[0] <= '~') {
    return std::string(1, text::ascii_upper(lowered[0]));
  }
  if (lowered.size() > 1 && lowered[0] == 'f') {
    auto number = text::unsigned_8bit_decimal(lowered.substr(1));
    if (number && *number >= 1 && *number <= 20) return "F" + std::to_string(*number);
  }
  return std::nullopt;
}

std::optional<std::size_t> modifier_rank(std::string_view name) {
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    if (kModifiers[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::string>> canonicalize_keys(const std::vector<std::string>& keys) {
  if (keys.empty() || keys.size() > kMaxKeys) return fail("computer_request_invalid");
  std::array<bool, kModifiers.size()> held{};
  std::optional<std::string> main_key;
  for (const auto& key : keys) {
    if (validate_bounded_printable(key, kMaxKeyNameBytes)) return fail("computer_request_invalid");
    std::string lowered;
    lowered.reserve(key.size());
    for (char c : key) lowered.push_back(text::ascii_lower(c));
    auto name = canonical_name(lowered);
    if (!name) return fail("computer_request_invalid");
    if (auto rank = modifier_rank(*name)) {
      if (held[*rank]) return fail("computer_request_invalid");
      held[*rank] = true;
    } else {
      if (main_key) return fail("computer_request_invalid");
      main_key = std::move(*name);
    }
  }
  if (!main_key) return fail("computer_request_invalid");

  std::vector<std::string> chord;
  for (std::size_t i = 0; i < kModifiers.size(); ++i) {
    if (held[i]) chord.emplace_back(kModifiers[i]);
  }
  chord.push_back(std::move(*main_key));

  for (const auto& blocked : kBlocked) {
    bool all = true;
    for (auto part : blocked) {
      bool present = false;
      for (const auto& name : chord) present = present || name == part;
      all = all && present;
    }
    if (all) return fail("computer_key_chord_blocked");
  }
  return chord;
}

}  // namespace kelto::computer_use::keyboard
