#include "kelto_computer_use_contract/status.hpp"

namespace kelto::computer_use {

Result<ComputerProviderStatus> ComputerProviderStatus::read(json::Value& value) {
  return json::read<ComputerProviderStatus>(value);
}

std::string ComputerProviderStatus::write() const { return json::write(*this); }

std::string ComputerSessionState::write() const { return json::write(*this); }

}  // namespace kelto::computer_use
