#pragma once

// The one written form of a key chord. An agent names keys loosely ("cmd",
// "Shift", "arrow_up", "f5"); validation, the canonical request form, the
// action fingerprints and the provider all work on the form given here, so
// two spellings of one chord never count as two actions.

#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::computer_use::keyboard {

// Modifiers first, in the order Control, Option, Shift, Command, Fn, then
// exactly one main key. Fails with "computer_request_invalid" for every
// malformed chord and "computer_key_chord_blocked" for a chord that holds
// every key of one of the system's escape or capture chords (force quit,
// log out, quit, the three screenshot chords), whatever else it holds.
[[nodiscard]] Result<std::vector<std::string>> canonicalize_keys(
    const std::vector<std::string>& keys);

}  // namespace kelto::computer_use::keyboard
