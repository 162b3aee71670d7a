#pragma once

// The reading forms every record of this library shares, on top of the
// project's one record reader. Every header here that declares an
// enumeration includes this one first, so the form below holds for all of
// them alike.

#include "kelto_core/record.hpp"

namespace kelto::computer_use {

// Choices among names are also read from {"name": {}}, beside "name" and
// {"name": null}: senders of this contract write unit choices that way.
constexpr bool json_enum_accepts_empty_object(auto) { return true; }

}  // namespace kelto::computer_use
