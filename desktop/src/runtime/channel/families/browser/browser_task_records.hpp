#pragma once

// The records that identify an agent browser task on the control channel:
// which task is meant, and a task root with its member and dormant ancestor
// runs. Closed records; only shape and types are checked here, the browser
// task policy gives the values meaning.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::runtime_control {

struct BrowserTaskLookup {
  CommandNetworkOwner owner;
  std::string execution_id;
  std::string execution_owner;
  std::string chat_id;
  std::string run_id;
  std::optional<std::string> reservation_id;

  // In its positional form a lookup lists every field: the reservation is
  // written as null rather than left off, unlike the general record rule.
  static constexpr auto positional = json::Positional::every_key;
  static constexpr auto keys = json::keys(json::required("owner", &BrowserTaskLookup::owner),
                                          json::required("execution_id", &BrowserTaskLookup::execution_id),
                                          json::required("execution_owner", &BrowserTaskLookup::execution_owner),
                                          json::required("chat_id", &BrowserTaskLookup::chat_id),
                                          json::required("run_id", &BrowserTaskLookup::run_id),
                                          json::nullable("reservation_id", &BrowserTaskLookup::reservation_id));
};

struct BrowserTaskMember {
  std::string run_id;
  std::string execution_owner;
  std::string chat_id;
  std::uint64_t execution_claim_revision = 0;

  static constexpr auto keys =
      json::keys(json::required("run_id", &BrowserTaskMember::run_id),
                 json::required("execution_owner", &BrowserTaskMember::execution_owner),
                 json::required("chat_id", &BrowserTaskMember::chat_id),
                 json::defaulted("execution_claim_revision", &BrowserTaskMember::execution_claim_revision));
};

struct BrowserTaskDormantAncestor {
  std::string run_id;
  std::uint64_t execution_epoch{};
  std::string join_id;

  static constexpr auto keys = json::keys(json::required("run_id", &BrowserTaskDormantAncestor::run_id),
                                          json::required("execution_epoch", &BrowserTaskDormantAncestor::execution_epoch),
                                          json::required("join_id", &BrowserTaskDormantAncestor::join_id));
};

struct BrowserTaskReconcileRequest {
  BrowserTaskLookup source;
  std::string root_run_id;
  std::vector<BrowserTaskMember> member_executions;
  std::vector<BrowserTaskDormantAncestor> dormant_ancestors;

  static constexpr auto keys =
      json::keys(json::required("source", &BrowserTaskReconcileRequest::source),
                 json::required("root_run_id", &BrowserTaskReconcileRequest::root_run_id),
                 json::required("member_executions", &BrowserTaskReconcileRequest::member_executions),
                 json::defaulted("dormant_ancestors", &BrowserTaskReconcileRequest::dormant_ancestors));
};

// The list readers the browser task policy uses for the "member_executions"
// and "dormant_ancestors" of its own records; each consumes its value.
[[nodiscard]] Result<std::vector<BrowserTaskMember>> read_browser_task_members(json::Value& value);
[[nodiscard]] Result<std::vector<BrowserTaskDormantAncestor>> read_browser_task_dormant_ancestors(json::Value& value);

}  // namespace kelto::runtime_control
