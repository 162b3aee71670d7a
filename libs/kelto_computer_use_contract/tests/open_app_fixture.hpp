#pragma once

// An open_app request for the app reference alone: nothing else asked for.

#include <string>
#include <utility>

#include "kelto_computer_use_contract/request.hpp"

namespace kelto::computer_use::testing {

inline OpenApp open_app(std::string app) {
  OpenApp op;
  op.app = std::move(app);
  return op;
}

}  // namespace kelto::computer_use::testing
