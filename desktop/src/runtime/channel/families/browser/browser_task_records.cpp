#include "runtime/channel/families/browser/browser_task_records.hpp"

#include <tuple>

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

namespace kelto::json {

Status Codec<runtime_control::BrowserTaskLookup>::read(Value& v, runtime_control::BrowserTaskLookup& out) {
  if (v.is_object()) return detail::read_record_object(v, out);
  if (v.is_array()) {
    constexpr auto kFields = std::tuple_size_v<decltype(runtime_control::BrowserTaskLookup::keys)>;
    if (v.as_array().size() < kFields) return fail("json_missing_key");
    return detail::read_record_positional(v.as_array(), 0, out);
  }
  return detail::type_invalid();
}

void Codec<runtime_control::BrowserTaskLookup>::write(std::string& out, const runtime_control::BrowserTaskLookup& lookup) {
  out.push_back('{');
  bool first = true;
  detail::write_members(out, lookup, first);
  out.push_back('}');
}

}  // namespace kelto::json
