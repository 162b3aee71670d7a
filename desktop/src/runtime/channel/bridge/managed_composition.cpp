#include "runtime/channel/bridge/managed_composition.hpp"

#include "runtime/channel/families/managed/supervisor.hpp"

namespace kelto::runtime_control::managed {

std::function<FamilyServices()> families_with_managed_supervisor(ManagedConfig config, ManagedPorts ports,
                                                                 std::function<FamilyServices()> others) {
  return [config = std::move(config), ports = std::move(ports), others = std::move(others)] {
    FamilyServices families = others ? others() : FamilyServices{};
    families.managed = make_managed_supervisor(config, ports);
    return families;
  };
}

}  // namespace kelto::runtime_control::managed
