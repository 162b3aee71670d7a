#include "kelto_computer_use_contract/values.hpp"

// The value types are declarations only; this unit keeps their header
// compiling on its own.
