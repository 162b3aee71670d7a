#include <gtest/gtest.h>

#include "policy_fixture.hpp"
#include "runtime/terminal/network_policy/browser_restriction.hpp"

namespace kelto::network_policy::testing {
namespace {

const std::vector<std::string> kOrigins = {"https://a.example", "https://b.example:8443"};

TEST(BrowserRestriction, TunnelsToApprovedOriginsOnly) {
  auto restriction = BrowserRestriction::make(kOrigins);
  ASSERT_TRUE(restriction);
  const struct {
    const char* host;
    std::uint16_t port;
    bool tunnel;
    std::optional<ProxyFailure> failure;
  } rows[] = {
      {"a.example", 443, true, std::nullopt},
      {"b.example", 8443, true, std::nullopt},
      {"a.example", 443, false, ProxyFailure::destination_denied},
      {"a.example", 8443, true, ProxyFailure::destination_ask},
      {"c.example", 443, true, ProxyFailure::destination_ask},
  };
  for (const auto& row : rows) {
    auto checked = (*restriction)->check(row.host, row.port, row.tunnel);
    EXPECT_EQ(checked ? std::nullopt : std::optional(checked.error()), row.failure) << row.host << ":" << row.port;
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ((*restriction)->check("h" + std::to_string(i) + ".example", 443, true).error(),
              ProxyFailure::destination_ask);
  }
  EXPECT_EQ((*restriction)->asked_count(), BrowserRestriction::kMaxAsked);

  for (const auto& refused : std::vector<std::vector<std::string>>{
           {}, {"http://a.example"}, {"https://a.example/path"}, {"https://a.example", "https://a.example"}}) {
    EXPECT_EQ(validate_browser_origins(refused).error(), ProxyFailure::request_invalid);
  }
}

// A registry with a prepared task network "task" whose members are the runs
// "task" and "run", prepared from the admission of run "run" at revision 1.
class TaskNetwork : public ::testing::Test {
 protected:
  static CommandNetworkAdmission member(std::string run_id) {
    auto a = admission(1);
    a.run_id = std::move(run_id);
    return a;
  }

  void SetUp() override {
    auto prepared = registry.prepare_task_network(member("run"), "task", {"task", "run"}, kOrigins);
    ASSERT_TRUE(prepared) << code_of(prepared);
    ticket = *prepared;
  }

  // Retires the members, authorizes and activates; answers the stamp of a
  // member run.
  std::string activate(const std::string& run = "run") {
    EXPECT_TRUE(registry.retire_task_network(ticket));
    EXPECT_TRUE(registry.authorize_task_network(ticket, [](const auto&, const auto&, const auto&) { return true; }));
    EXPECT_TRUE(registry.activate_task_network(ticket));
    auto stamp = registry.task_admission_stamp(ticket, member(run));
    EXPECT_TRUE(stamp) << code_of(stamp);
    return stamp.value_or("");
  }

  CommandPolicyRegistry registry;
  TaskPolicyTicket ticket;
};

TEST_F(TaskNetwork, PreparationRefusals) {
  auto with_epoch = member("run2");
  with_epoch.task_epoch = hex_id(4);
  const struct {
    const char* name;
    CommandNetworkAdmission admission;
    std::string task_id;
    std::vector<std::string> members;
    std::vector<std::string> origins;
    const char* code;
  } rows[] = {
      {"repeated member", member("r2"), "t2", {"t2", "r2", "r2"}, kOrigins, "terminal_policy_request_invalid"},
      {"without the task", member("r2"), "t2", {"r2"}, kOrigins, "terminal_policy_request_invalid"},
      {"without the admission's run", member("r2"), "t2", {"t2"}, kOrigins, "terminal_policy_request_invalid"},
      {"admission with an epoch", with_epoch, "t2", {"t2", "run2"}, kOrigins, "terminal_policy_request_invalid"},
      {"origins refused", member("r2"), "t2", {"t2", "r2"}, {"http://a.example"}, "terminal_policy_request_invalid"},
      {"revision", admission(2), "t2", {"t2", "run"}, kOrigins, "terminal_policy_revision_changed"},
      {"overlapping member", member("r2"), "t2", {"t2", "r2", "run"}, kOrigins, "terminal_policy_transition_busy"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(code_of(registry.prepare_task_network(row.admission, row.task_id, row.members, row.origins)),
              row.code)
        << row.name;
  }
  std::vector<std::string> many = {"t2", "r2"};
  for (int i = 0; i < 63; ++i) many.push_back("m" + std::to_string(i));
  EXPECT_EQ(code_of(registry.prepare_task_network(member("r2"), "t2", many, kOrigins)),
            "terminal_policy_request_invalid");
  many.pop_back();
  EXPECT_TRUE(registry.prepare_task_network(member("r2"), "t2", many, kOrigins));
}

TEST_F(TaskNetwork, MembersAreAdmittedOnlyWhileActive) {
  EXPECT_EQ(code_of(registry.register_target(std::make_shared<FakeTarget>(member("run")))),
            "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(registry.activate_task_network(ticket)), "terminal_policy_retirement_unconfirmed");
  const auto epoch = activate();
  EXPECT_TRUE(ticket_text(epoch));
  EXPECT_EQ(epoch, ticket.epoch);

  auto stamped = member("run");
  stamped.task_epoch = epoch;
  auto unstamped = member("run");
  auto outsider = member("outside");
  outsider.task_epoch = epoch;
  EXPECT_TRUE(registry.validate_task_admission_stamp(stamped));
  EXPECT_EQ(code_of(registry.validate_task_admission_stamp(unstamped)), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(registry.validate_task_admission_stamp(outsider)), "terminal_policy_retirement_unconfirmed");
  auto other_session = member("run");
  other_session.runtime_session_id = "other";
  EXPECT_EQ(code_of(registry.task_admission_stamp(ticket, other_session)), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(registry.task_admission_stamp(ticket, member("outside"))),
            "terminal_policy_retirement_unconfirmed");

  auto target = std::make_shared<FakeTarget>(stamped);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease) << code_of(lease);
  EXPECT_EQ(lease->task_destination_allowed("a.example", 443, "https"), true);
  EXPECT_EQ(lease->task_destination_allowed("a.example", 443, "http").error(),
            ProxyFailure::shared_protocol_unconfirmed);
  EXPECT_EQ(lease->task_destination_allowed("a.example", 443, std::nullopt).error(),
            ProxyFailure::shared_protocol_unconfirmed);
  EXPECT_EQ(lease->task_destination_allowed("c.example", 443, "https").error(), ProxyFailure::destination_ask);

  EXPECT_EQ(code_of(registry.task_cleanup_members(ticket, owner())), "terminal_policy_transition_busy");
  EXPECT_EQ(code_of(registry.release_task_network(ticket)), "terminal_policy_transition_busy");

  // Fencing stops the member's lease at once.
  ASSERT_TRUE(ticket.fence());
  EXPECT_EQ(code_of(lease->effect()), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(target->retirements.load(), 0);
  ASSERT_TRUE(registry.revoke_task_network(ticket));
  EXPECT_EQ(target->retirements.load(), 1);
  auto runs = registry.task_cleanup_members(ticket, owner());
  ASSERT_TRUE(runs);
  EXPECT_EQ(*runs, (std::set<std::string>{"run", "task"}));
  EXPECT_TRUE(registry.release_task_network(ticket));
  EXPECT_EQ(code_of(registry.release_task_network(ticket)), "terminal_policy_retirement_unconfirmed");
}

TEST_F(TaskNetwork, RotationRetiresTheOldEpoch) {
  const auto old_epoch = activate();
  auto stamped = member("run");
  stamped.task_epoch = old_epoch;
  auto target = std::make_shared<FakeTarget>(stamped);
  auto lease = registry.register_target(target);
  ASSERT_TRUE(lease);

  ASSERT_TRUE(registry.retire_task_network(ticket));
  EXPECT_EQ(target->retirements.load(), 1);
  auto rotated = registry.rotate_task_network(ticket);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->epoch, old_epoch);
  EXPECT_EQ(code_of(registry.activate_task_network(ticket)), "terminal_policy_retirement_unconfirmed");
  ASSERT_TRUE(registry.activate_task_network(*rotated));
  EXPECT_EQ(code_of(registry.validate_task_admission_stamp(stamped)), "terminal_policy_retirement_unconfirmed");
  // Not authorized again yet: the task's destinations are not open.
  stamped.task_epoch = rotated->epoch;
  auto renewed = registry.register_target(std::make_shared<FakeTarget>(stamped));
  ASSERT_TRUE(renewed) << code_of(renewed);
  EXPECT_EQ(renewed->task_destination_allowed("a.example", 443, "https"), false);
}

TEST_F(TaskNetwork, ReplacedMembersStayMembersButAreNotAdmitted) {
  activate();
  ASSERT_TRUE(registry.revoke_task_network(ticket));
  auto replaced = registry.replace_task_network(ticket, member("run2"), "task", {"task", "run2"}, kOrigins);
  ASSERT_TRUE(replaced) << code_of(replaced);
  ticket = *replaced;
  activate("run2");
  auto former = member("run");
  EXPECT_EQ(code_of(registry.register_target(std::make_shared<FakeTarget>(former))),
            "terminal_policy_retirement_unconfirmed");

  // Starts and shell reuse of the former run are held to the task.
  EXPECT_EQ(code_of(registry.task_start_admission(std::nullopt, "run", std::nullopt)),
            "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(registry.task_start_admission(owner(), "run", former)), "terminal_policy_retirement_unconfirmed");
  EXPECT_EQ(code_of(registry.task_start_admission(owner(), std::nullopt, std::nullopt)),
            "terminal_policy_retirement_unconfirmed");
  EXPECT_TRUE(registry.task_start_admission(owner("elsewhere"), std::nullopt, std::nullopt));
  auto stamped = member("run2");
  stamped.task_epoch = ticket.epoch;
  EXPECT_TRUE(registry.task_start_admission(owner(), "run2", stamped));

  const struct {
    const char* name;
    std::optional<std::string> run;
    ShellRunRecord shell;
    bool admitted;
  } rows[] = {
      {"task shell for its member", "run2", {{"run2"}, true, true}, true},
      {"shell not bound to the task", "run2", {{"run2"}, false, false}, false},
      {"shell that served another run", "run2", {{"run2", "x"}, true, true}, false},
      {"plain shell that served a member", std::nullopt, {{"task"}, false, false}, false},
      {"exclusive shell outside the task", "x", {{"x"}, false, true}, false},
      {"plain shell", "x", {{"x"}, false, false}, true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(registry.task_shell_reuse_admission(owner(), row.run, row.shell).has_value(), row.admitted) << row.name;
  }
}

}  // namespace
}  // namespace kelto::network_policy::testing
