#include "runtime/channel/families/managed/system_one/actor.hpp"

#include "kelto_core/unavailable.hpp"
#include "runtime/channel/families/managed/unavailable_ports.hpp"

namespace kelto::runtime_control::managed::system_one {

std::shared_ptr<SystemOneActor> make_system_one_actor() {
  return std::make_shared<Unavailable<SystemOneActor>>();
}

}  // namespace kelto::runtime_control::managed::system_one
