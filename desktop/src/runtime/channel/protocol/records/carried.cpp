#include "runtime/channel/protocol/records/carried.hpp"

namespace kelto::runtime_control {

SharedDescriptor::SharedDescriptor(int fd) {
  if (fd >= 0) owned_ = std::make_shared<UniqueFd>(fd);
}

int SharedDescriptor::get() const noexcept { return owned_ ? owned_->get() : -1; }

int SharedDescriptor::release() noexcept { return owned_ ? owned_->release() : -1; }

}  // namespace kelto::runtime_control
