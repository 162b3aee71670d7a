#include <gtest/gtest.h>

#include <string>

#include "request_fixtures.hpp"
#include "request_support.hpp"
#include "runtime/channel/families/browser/browser_task_records.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control {
namespace {

using testing::expect_cases;
using testing::kOwner;
using testing::read_payload;
using testing::request;

const std::string kLookupFields = R"("owner":)" + std::string(kOwner) +
                                  R"(,"execution_id":"e","execution_owner":"eo","chat_id":"c","run_id":"r")";
const std::string kLookup = "{" + kLookupFields + "}";

std::string reconcile(std::string_view op, std::string_view members) {
  return request(op, R"("source":)" + kLookup + R"(,"root_run_id":"root")" + std::string(members));
}

TEST(RecordsBrowserTask, LookupAndReconcileAreClosedRecords) {
  expect_cases({
      {"lookup", request("browser_task_status", kLookupFields), true},
      {"lookup reservation null", request("browser_task_revoke", kLookupFields + R"(,"reservation_id":null)"), true},
      {"lookup reservation a number", request("browser_task_status", kLookupFields + R"(,"reservation_id":1)"), false},
      {"lookup with an unlisted key", request("browser_task_status", kLookupFields + R"(,"x":1)"), false},
      {"lookup run id in other case", request("browser_task_status", R"("owner":)" + std::string(kOwner) +
                                                                         R"(,"execution_id":"e","execution_owner":"eo","chat_id":"c","Run_id":"r")"),
       false},
      {"unlisted key inside owner",
       request("browser_task_status",
               R"("owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w","x":1},)"
               R"("execution_id":"e","execution_owner":"eo","chat_id":"c","run_id":"r")"),
       false},
      {"reconcile without ancestors", reconcile("browser_task_reconcile", R"(,"member_executions":[])"), true},
      {"ancestors null", reconcile("browser_task_start", R"(,"member_executions":[],"dormant_ancestors":null)"), false},
      {"members missing", reconcile("browser_task_refresh", ""), false},
      {"members null", reconcile("browser_task_refresh", R"(,"member_executions":null)"), false},
      {"unlisted key inside source",
       request("browser_task_reconcile", R"("source":{)" + kLookupFields + R"(,"x":1},"root_run_id":"r","member_executions":[])"),
       false},
      {"member repeats run id",
       reconcile("browser_task_reconcile",
                 R"(,"member_executions":[{"run_id":"a","run_id":"a","execution_owner":"o","chat_id":"c"}])"),
       false},
      {"member with an unlisted key",
       reconcile("browser_task_reconcile", R"(,"member_executions":[{"run_id":"a","execution_owner":"o","chat_id":"c","x":0}])"),
       false},
      {"negative revision",
       reconcile("browser_task_reconcile",
                 R"(,"member_executions":[{"run_id":"a","execution_owner":"o","chat_id":"c","execution_claim_revision":-1}])"),
       false},
      {"revision with a fraction",
       reconcile("browser_task_reconcile",
                 R"(,"member_executions":[{"run_id":"a","execution_owner":"o","chat_id":"c","execution_claim_revision":1.5}])"),
       false},
      {"revision as text",
       reconcile("browser_task_reconcile",
                 R"(,"member_executions":[{"run_id":"a","execution_owner":"o","chat_id":"c","execution_claim_revision":"1"}])"),
       false},
      {"largest epoch",
       reconcile("browser_task_reconcile",
                 R"(,"member_executions":[],"dormant_ancestors":[{"run_id":"a","execution_epoch":18446744073709551615,"join_id":"j"}])"),
       true},
      {"epoch one more",
       reconcile("browser_task_reconcile",
                 R"(,"member_executions":[],"dormant_ancestors":[{"run_id":"a","execution_epoch":18446744073709551616,"join_id":"j"}])"),
       false},
      {"ancestor as an array", reconcile("browser_task_reconcile", R"(,"member_executions":[],"dormant_ancestors":[["a",1,"j"]])"),
       true},
  });
}

TEST(RecordsBrowserTask, ASourceInArrayFormListsEveryField) {
  auto with_source = [](std::string_view source) {
    return request("browser_task_reconcile",
                   R"("source":)" + std::string(source) + R"(,"root_run_id":"root","member_executions":[["m","o","c"]])");
  };
  expect_cases({
      {"six values", with_source(R"([["p","a","t","w"],"e","eo","c","r",null])"), true},
      {"five values: the reservation must be written", with_source(R"([["p","a","t","w"],"e","eo","c","r"])"), false},
      {"seven values", with_source(R"([["p","a","t","w"],"e","eo","c","r",null,1])"), false},
  });

  auto read = read_payload<BrowserTaskReconcileRequest>(with_source(R"([["p","a","t","w"],"e","eo","c","r","res"])"));
  EXPECT_EQ(read.source.reservation_id, "res");
  EXPECT_EQ(read.source.owner.profile_id, "p");
  ASSERT_EQ(read.member_executions.size(), 1u);
  // A member's defaulted revision may be left off the end of its array.
  EXPECT_EQ(read.member_executions[0].execution_claim_revision, 0u);
  EXPECT_TRUE(read.dormant_ancestors.empty());

  auto lookup = read_payload<BrowserTaskLookup>(request("browser_task_status", kLookupFields));
  EXPECT_FALSE(lookup.reservation_id);
}

TEST(RecordsBrowserTask, ListReadersForTheTaskPolicysOwnRecords) {
  auto members = json::parse(R"([{"run_id":"a","execution_owner":"o","chat_id":"c","execution_claim_revision":4},["b","o","c"]])")
                     .value();
  auto read = read_browser_task_members(members);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].execution_claim_revision, 4u);
  EXPECT_EQ((*read)[1].run_id, "b");

  for (const char* text : {"null", "{}", R"([{"run_id":"a","execution_epoch":1}])"}) {
    SCOPED_TRACE(text);
    auto value = json::parse(text).value();
    EXPECT_FALSE(read_browser_task_dormant_ancestors(value));
  }
}

}  // namespace
}  // namespace kelto::runtime_control
