#include "runtime/control/protocol/records/carried.hpp"

#include <unistd.h>

#include <utility>

namespace kelto::runtime_control {

SharedDescriptor::SharedDescriptor(int fd) {
  if (fd >= 0) owned_ = std::make_shared<Owned>(fd);
}

SharedDescriptor::Owned::~Owned() {
  if (fd >= 0) ::close(fd);
}

int SharedDescriptor::get() const noexcept { return owned_ ? owned_->fd : -1; }

int SharedDescriptor::release() noexcept { return owned_ ? std::exchange(owned_->fd, -1) : -1; }

}  // namespace kelto::runtime_control
