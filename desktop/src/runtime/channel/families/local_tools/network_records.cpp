#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::runtime_control {

Result<CommandNetworkAdmission> read_command_network_admission(json::Value& value) {
  CommandNetworkAdmission admission;
  KELTO_TRY_STATUS(json::Codec<CommandNetworkAdmission>::read(value, admission));
  return admission;
}

Result<ManagedNetworkPolicy> read_managed_network_policy(json::Value& value) {
  ManagedNetworkPolicy policy;
  KELTO_TRY_STATUS(json::Codec<ManagedNetworkPolicy>::read(value, policy));
  return policy;
}

}  // namespace kelto::runtime_control
