#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_computer_use_contract/chords.hpp"

namespace kelto::computer_use::keyboard {
namespace {

using Keys = std::vector<std::string>;

TEST(KeyChords, CanonicalFormAndRefusals) {
  struct Case {
    Keys keys;
    Keys chord;          // expected canonical chord when accepted
    std::string reason;  // expected reason when refused
  };
  const std::string invalid = "computer_request_invalid";
  const std::string blocked = "computer_key_chord_blocked";
  const Case cases[] = {
      // Spellings and order do not matter; modifiers come out ranked.
      {{"cmd", "SHIFT", "t"}, {"Shift", "Command", "T"}, ""},
      {{"t", "shift", "cmd"}, {"Shift", "Command", "T"}, ""},
      {{"ctrl", "fn", "shift", "1"}, {"Control", "Shift", "Fn", "1"}, ""},
      {{"fn", "left"}, {"Fn", "ArrowLeft"}, ""},
      {{"Meta", "Alt", "Control", "arrow_down"}, {"Control", "Option", "Command", "ArrowDown"}, ""},
      {{"Return"}, {"Enter"}, ""},
      {{"ESC"}, {"Escape"}, ""},
      {{"spacebar"}, {"Space"}, ""},
      {{"backspace"}, {"Backspace"}, ""},
      {{"forward_delete"}, {"Delete"}, ""},
      {{"ForwardDelete"}, {"Delete"}, ""},
      {{"page_down"}, {"PageDown"}, ""},
      {{"~"}, {"~"}, ""},
      {{"!"}, {"!"}, ""},
      {{"+"}, {"+"}, ""},
      // Function keys: a decimal number 1 to 20, "+" and leading zeros allowed.
      {{"F20"}, {"F20"}, ""},
      {{"f05"}, {"F5"}, ""},
      {{"f+5"}, {"F5"}, ""},
      {{"f0001"}, {"F1"}, ""},
      {{"f21"}, {}, invalid},
      {{"f0"}, {}, invalid},
      // A lone "f" is the letter key: Command+F must stay expressible.
      {{"f"}, {"F"}, ""},
      {{"cmd", "f"}, {"Command", "F"}, ""},
      {{"f+"}, {}, invalid},
      {{"f-1"}, {}, invalid},
      {{"f256"}, {}, invalid},
      {{"f1a"}, {}, invalid},
      {{"f++1"}, {}, invalid},
      // Structure of the chord.
      {{}, {}, invalid},
      {{"command"}, {}, invalid},
      {{"a", "b"}, {}, invalid},
      {{"shift", "shift", "a"}, {}, invalid},
      {{"ctrl", "control", "a"}, {}, invalid},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i"}, {}, invalid},
      {{"ctrl", "alt", "shift", "cmd", "fn", "a", "ctrl", "b"}, {}, invalid},
      // Names themselves: the printable rule, then the table.
      {{" a"}, {}, invalid},
      {{"a "}, {}, invalid},
      {{" "}, {}, invalid},
      {{""}, {}, invalid},
      {{"\x7f"}, {}, invalid},
      {{std::string(33, 'x')}, {}, invalid},
      {{"é"}, {}, invalid},
      {{"arrow-up"}, {}, invalid},
      {{"superkey"}, {}, invalid},
      // Blocked chords, whatever else the chord holds.
      {{"option", "cmd", "esc"}, {}, blocked},
      {{"control", "option", "cmd", "escape"}, {}, blocked},
      {{"cmd", "shift", "4"}, {}, blocked},
      {{"ctrl", "cmd", "q"}, {}, blocked},
      {{"shift", "cmd", "q"}, {}, blocked},
      {{"shift", "option", "cmd", "q"}, {}, blocked},
      {{"Shift", "Command", "3"}, {}, blocked},
      {{"shift", "cmd", "5", "fn"}, {}, blocked},
      {{"cmd", "q"}, {"Command", "Q"}, ""},
      {{"option", "esc"}, {"Option", "Escape"}, ""},
      {{"shift", "cmd", "6"}, {"Shift", "Command", "6"}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& k : c.keys) shown += "[" + k + "]";
    auto result = canonicalize_keys(c.keys);
    if (c.reason.empty()) {
      ASSERT_TRUE(result.has_value()) << shown << " " << result.error();
      EXPECT_EQ(*result, c.chord) << shown;
    } else {
      ASSERT_FALSE(result.has_value()) << shown;
      EXPECT_EQ(result.error().code(), c.reason) << shown;
    }
  }
}

}  // namespace
}  // namespace kelto::computer_use::keyboard
