#include "kelto_browser_contract/task_context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelto::task_network {
namespace {

TaskContextConfig valid_context() {
  TaskContextConfig out;
  out.profile_id = "profile";
  out.chat_id = "chat";
  out.root_task_id = "task";
  out.proxy_port = 41000;
  out.approved_origins = {"https://a.example", "https://b.example:8443"};
  out.cookie_target = TaskCookieTarget{.transfer_id = "0123456789abcdef0123456789abcdef", .host_generation = 2};
  out.authorized_members = {{.run_id = "run", .chat_id = "chat"}};
  return out;
}

std::string code_of(const Result<TaskOrigins>& result) { return result ? "" : result.error().code(); }

TEST(TaskContext, Validation) {
  struct Case {
    const char* name;
    std::function<void(TaskContextConfig&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, true},
      {"proxy port 0", [](auto& c) { c.proxy_port = 0; }, false},
      {"trailing space", [](auto& c) { c.profile_id = "profile "; }, false},
      {"tab inside", [](auto& c) { c.chat_id = "ch\tat"; }, false},
      {"next line (U+0085) at the end", [](auto& c) { c.root_task_id = "task\xC2\x85"; }, false},
      {"not UTF-8", [](auto& c) { c.root_task_id = "task\xFF"; }, false},
      {"257 bytes", [](auto& c) { c.profile_id = std::string(257, 'p'); }, false},
      {"256 bytes", [](auto& c) { c.profile_id = std::string(256, 'p'); }, true},
      {"empty", [](auto& c) { c.chat_id.clear(); }, false},
      {"transfer id with upper case",
       [](auto& c) { c.cookie_target->transfer_id = "0123456789ABCDEF0123456789abcdef"; }, false},
      {"transfer id of 31", [](auto& c) { c.cookie_target->transfer_id.pop_back(); }, false},
      {"host generation 0", [](auto& c) { c.cookie_target->host_generation = 0; }, false},
      {"no cookie target, no members",
       [](auto& c) {
         c.cookie_target.reset();
         c.authorized_members.clear();
       },
       true},
      {"a run twice",
       [](auto& c) { c.authorized_members.push_back({.run_id = "run", .chat_id = "other"}); }, false},
      {"a member's chat blank", [](auto& c) { c.authorized_members[0].chat_id = " "; }, false},
      {"65 members",
       [](auto& c) {
         c.authorized_members.clear();
         for (int i = 0; i < 65; ++i) c.authorized_members.push_back({"r" + std::to_string(i), "chat"});
       },
       false},
      {"origin refused", [](auto& c) { c.approved_origins = {"https://a.example/"}; }, false},
  };
  for (const auto& c : cases) {
    auto context = valid_context();
    c.change(context);
    EXPECT_EQ(code_of(context.validate()), c.valid ? "" : "browser_task_policy_invalid") << c.name;
  }
}

TEST(TaskContext, CompactTextIsBounded) {
  // 64 members of long identifiers, the last chat id sized so that the
  // compact text lands exactly on the bound.
  auto context = valid_context();
  context.authorized_members.clear();
  for (int i = 0; i < 64; ++i) {
    context.authorized_members.push_back({std::to_string(i) + std::string(200, 'r'), std::string(150, 'c')});
  }
  const std::size_t size = json::write(context).size();
  ASSERT_LT(size, TaskContextConfig::kMaxCompactBytes);
  context.authorized_members.back().chat_id.append(TaskContextConfig::kMaxCompactBytes - size, 'c');
  ASSERT_EQ(json::write(context).size(), TaskContextConfig::kMaxCompactBytes);
  EXPECT_TRUE(context.validate());
  context.authorized_members.back().chat_id.push_back('c');
  EXPECT_EQ(code_of(context.validate()), "browser_task_policy_invalid");
}

TEST(TaskContext, WireForm) {
  auto context = valid_context();
  EXPECT_EQ(*context.serialize(),
            R"({"profile_id":"profile","chat_id":"chat","root_task_id":"task","proxy_port":41000,)"
            R"("approved_origins":["https://a.example","https://b.example:8443"],)"
            R"("cookie_target":{"transfer_id":"0123456789abcdef0123456789abcdef","host_generation":2},)"
            R"("authorized_members":[{"run_id":"run","chat_id":"chat"}]})");
  context.cookie_target.reset();
  context.authorized_members.clear();
  EXPECT_EQ(*context.serialize(),
            R"({"profile_id":"profile","chat_id":"chat","root_task_id":"task","proxy_port":41000,)"
            R"("approved_origins":["https://a.example","https://b.example:8443"]})");

  auto positional = json::read_text<TaskContextConfig>(
      R"(["profile","chat","task",41000,["https://a.example","https://b.example:8443"],)"
      R"(["0123456789abcdef0123456789abcdef",2],[{"run_id":"run","chat_id":"chat"}]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(*positional, valid_context());
  EXPECT_FALSE(json::read_text<TaskContextConfig>(R"({"profile_id":"p","chat_id":"c","root_task_id":"t",)"
                                                  R"("proxy_port":1,"approved_origins":[],"extra":1})"));
  EXPECT_FALSE(json::read_text<TaskCookieTarget>(R"({"transfer_id":"x"})"));
}

}  // namespace
}  // namespace kelto::task_network
