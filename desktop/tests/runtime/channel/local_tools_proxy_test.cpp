// "network_proxy_resolve" through the real control channel, answered by a
// real worker process over the scripted proxy source found through HOME.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "harness/control_harness.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/bridge_inner.hpp"
#include "runtime/channel/families/local_tools/dispatch.hpp"

namespace kelto::runtime_control {
namespace {

using namespace std::chrono_literals;
using testing::ControlSession;
using testing::kind_of;
using testing::reason_of;

class ProxyResolveChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("HOME")) saved_ = old;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
  }
  void answer(std::string_view json) {
    std::ofstream(home_ / "system-proxy-answers.json", std::ios::trunc) << json;
  }

  // The session's local tools with the test's worker in place of the
  // running executable.
  static testing::SessionOptions with_test_worker() {
    auto bridge = std::make_shared<BridgeInner*>(nullptr);
    return testing::SessionOptions{
        .configure = [bridge](BridgeInner& b) { *bridge = &b; },
        .handlers =
            [bridge](FamilyHandlers& handlers) {
              LocalToolsContext context = local_tools_context(**bridge);
              context.proxy_worker = KELTO_SYSTEM_PROXY_TEST_HOST;
              handlers.local_tools = local_tools_handler(std::move(context));
            },
    };
  }

  static json::Value call(ControlSession& session, std::string_view op, std::string_view members) {
    return session.call(Lane::runtime_control,
                        session.request(session.bridge().tokens.control.reveal(), op, members));
  }

  kelto::testing::TempDir home_;
  std::optional<std::string> saved_;
};

std::string proxy_of(const json::Value& answer) {
  const json::Value* v = answer.find("proxy_url");
  if (v == nullptr) return "<absent>";
  return v->is_null() ? "null" : v->as_string();
}

bool resolved(const json::Value& answer) {
  const json::Value* v = answer.find("resolved");
  return v != nullptr && v->is_bool() && v->as_bool();
}

TEST_F(ProxyResolveChannel, AnswersTheSystemsProxy) {
  ControlSession session(with_test_worker());
  const struct {
    const char* answers;
    const char* url;
    bool resolved;
    const char* proxy;
    const char* reason;
  } rows[] = {
      {R"({"proxies":["http://proxy.example:3128"]})", "https://example.com/", true, "http://proxy.example:3128/",
       "network_proxy_resolved"},
      {R"({"proxies":["direct://"]})", "wss://example.com/chat#top", true, "null", "network_proxy_resolved"},
      {R"({"proxies":["socks5://proxy.example:1080"]})", "https://example.com/", false, "null",
       "network_proxy_protocol_unsupported"},
      {R"({"unavailable":true})", "https://example.com/", false, "null", "network_proxy_resolution_unavailable"},
      {R"({"proxies":["direct://"]})", "ftp://example.com/", false, "null", "network_proxy_config_invalid"},
  };
  for (const auto& row : rows) {
    answer(row.answers);
    auto reply = call(session, "network_proxy_resolve", std::string(R"("url":")") + row.url + "\"");
    EXPECT_EQ(kind_of(reply), "network_proxy") << row.answers;
    EXPECT_EQ(resolved(reply), row.resolved) << row.answers;
    EXPECT_EQ(proxy_of(reply), row.proxy) << row.answers;
    EXPECT_EQ(reason_of(reply), row.reason) << row.answers;
    EXPECT_EQ(reply.find("contract_version")->as_unsigned(), 1u);
    EXPECT_EQ(reply.find("runtime_session_id")->as_string(), session.bridge().session_id);
  }
}

TEST_F(ProxyResolveChannel, MalformedPayloadsAndOtherOperations) {
  ControlSession session(with_test_worker());
  const char* payloads[] = {"", R"("url":7)", R"("url":"https://example.com/","extra":1)", R"("address":"x")"};
  for (const char* payload : payloads) {
    EXPECT_EQ(reason_of(call(session, "network_proxy_resolve", payload)), "runtime_control_request_invalid")
        << payload;
  }
  // The family's other operations answer their own kinds: without a
  // qualified terminal helper no managed network is available.
  auto capabilities = call(session, "terminal_managed_network_capabilities", "");
  EXPECT_EQ(kind_of(capabilities), "terminal_managed_network_capabilities");
  EXPECT_EQ(reason_of(capabilities), "terminal_command_controls_unavailable");
}

TEST_F(ProxyResolveChannel, TheSessionsStopEndsAWaitingQuestion) {
  answer(R"({"proxies":["direct://"],"delay_ms":10000})");
  ControlSession session(with_test_worker());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    session.bridge().stopping.store(true);
  });
  const auto begun = std::chrono::steady_clock::now();
  auto reply = call(session, "network_proxy_resolve", R"("url":"https://example.com/")");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_EQ(reason_of(reply), "network_proxy_resolution_unavailable");
  EXPECT_FALSE(resolved(reply));
}

// The desktop's own composition serves the question (refused here before
// any worker starts).
TEST(ProxyResolveComposition, EverySessionServesTheQuestion) {
  ControlSession session;
  auto reply = session.call(Lane::runtime_control,
                            session.request(session.bridge().tokens.control.reveal(), "network_proxy_resolve",
                                            R"("url":"http://user@example.com/")"));
  EXPECT_EQ(kind_of(reply), "network_proxy");
  EXPECT_EQ(reason_of(reply), "network_proxy_config_invalid");
}

}  // namespace
}  // namespace kelto::runtime_control
