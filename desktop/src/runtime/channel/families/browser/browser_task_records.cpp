#include "runtime/channel/families/browser/browser_task_records.hpp"

namespace kelto::runtime_control {

Result<std::vector<BrowserTaskMember>> read_browser_task_members(json::Value& value) {
  std::vector<BrowserTaskMember> members;
  KELTO_TRY_STATUS(json::Codec<std::vector<BrowserTaskMember>>::read(value, members));
  return members;
}

Result<std::vector<BrowserTaskDormantAncestor>> read_browser_task_dormant_ancestors(json::Value& value) {
  std::vector<BrowserTaskDormantAncestor> ancestors;
  KELTO_TRY_STATUS(json::Codec<std::vector<BrowserTaskDormantAncestor>>::read(value, ancestors));
  return ancestors;
}

}  // namespace kelto::runtime_control
