// Keep-awake over the control channel with a real logind inhibitor: a
// private bus, a login-manager stand-in on it that hands out pipe ends and
// says when one closes, and the keep-awake operations as the runtime sends
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "harness/control_harness.hpp"
#include "kelto_platform/power_logind.hpp"
#include "kelto_test_support/child.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control {
namespace {

using kelto::testing::Child;
using kelto::testing::eventually;
using kelto::testing::TempDir;
using testing::ControlSession;
using testing::reason_of;

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A session bus of its own, in its own temporary folder.
class PrivateBus {
 public:
  PrivateBus()
      : daemon_("/usr/bin/dbus-daemon",
                {"--session", "--nofork", "--nopidfile", "--print-address",
                 "--address=unix:path=" + (dir_ / "bus").string()},
                {"PATH=/usr/bin:/bin"}, dir_.path()) {
    if (!eventually([&] { return daemon_.out().find('\n') != std::string::npos; })) return;
    address_ = daemon_.out().substr(0, daemon_.out().find('\n'));
  }
  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  Child daemon_;
  std::string address_;
};

// The login-manager stand-in on a bus, ready once it owns its name.
class Responder {
 public:
  Responder(const PrivateBus& bus, bool refuse)
      : capture_(), child_(KELTO_INHIBIT_RESPONDER,
                           refuse ? std::vector<std::string>{bus.address(), "--refuse"}
                                  : std::vector<std::string>{bus.address()},
                           {}, capture_.path()) {
    ready_ = eventually([&] { return child_.out().find("ready\n") != std::string::npos; });
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string out() const { return child_.out(); }

 private:
  TempDir capture_;
  Child child_;
  bool ready_ = false;
};

// A control session whose keep-awake owner takes its inhibitor at `address`.
struct KeepAwakeSession {
  explicit KeepAwakeSession(const std::string& address)
      : platform(std::make_shared<power::LogindPowerPlatform>(address)),
        owner(std::make_unique<power::KeepAwakeOwner>(platform)),
        session(testing::SessionOptions{.configure = [this](BridgeInner& b) { b.keep_awake = owner.get(); }}) {}

  json::Value call(std::string_view operation, std::string_view members = {}) {
    return session.call(Lane::runtime_control,
                        session.request(session.bridge().tokens.control.reveal(), operation, members));
  }
  json::Value acquire(std::string_view reason) {
    return call("power_keep_awake_acquire", R"("reason":")" + std::string(reason) + R"(","lease_ms":60000)");
  }

  std::shared_ptr<power::LogindPowerPlatform> platform;
  std::unique_ptr<power::KeepAwakeOwner> owner;
  ControlSession session;
};

std::string lease_of(const json::Value& answer) {
  const auto* id = answer.find("lease_id");
  return id != nullptr && id->is_string() ? id->as_string() : std::string();
}

bool active_of(const json::Value& answer) {
  const auto* active = answer.find("active");
  return active != nullptr && active->is_bool() && active->as_bool();
}

class KeepAwakeInhibitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus.address().empty()) GTEST_FAIL() << "the private bus did not start";
  }
  PrivateBus bus;
};

TEST_F(KeepAwakeInhibitorTest, OneInhibitorIsHeldWhileAnyLeaseLives) {
  Responder responder(bus, false);
  ASSERT_TRUE(responder.ready()) << responder.out();
  KeepAwakeSession keep(bus.address());

  auto first = keep.acquire("agent_run");
  EXPECT_EQ(reason_of(first), "power_keep_awake_active");
  EXPECT_TRUE(active_of(first));
  EXPECT_NE(responder.out().find("inhibit idle:sleep|Kelto|KELTO is working on a task|block\n"),
            std::string::npos)
      << responder.out();

  auto second = keep.acquire("goal_turn");
  EXPECT_EQ(reason_of(second), "power_keep_awake_active");
  auto renewed = keep.call("power_keep_awake_renew", R"("lease_id":")" + lease_of(first) + R"(","lease_ms":60000)");
  EXPECT_EQ(reason_of(renewed), "power_keep_awake_active");
  auto one_left = keep.call("power_keep_awake_release", R"("lease_id":")" + lease_of(first) + "\"");
  EXPECT_EQ(reason_of(one_left), "power_keep_awake_active");
  // Neither a second lease, a renewal nor a release that leaves a lease
  // touches the inhibitor.
  EXPECT_EQ(count_of(responder.out(), "inhibit "), 1u);
  EXPECT_EQ(count_of(responder.out(), "closed"), 0u);

  auto none_left = keep.call("power_keep_awake_release", R"("lease_id":")" + lease_of(second) + "\"");
  EXPECT_EQ(reason_of(none_left), "power_keep_awake_idle");
  EXPECT_FALSE(active_of(none_left));
  EXPECT_TRUE(eventually([&] { return responder.out().find("closed 1\n") != std::string::npos; }))
      << responder.out();

  // A session that stops drops its leases, and with the last one the
  // inhibitor; the next lease takes a new one.
  (void)keep.acquire("wake_up_run");
  EXPECT_NE(responder.out().find("|KELTO is running a Wake Up|"), std::string::npos);
  EXPECT_EQ(reason_of(keep.call("power_keep_awake_release_all")), "power_keep_awake_idle");
  EXPECT_TRUE(eventually([&] { return responder.out().find("closed 2\n") != std::string::npos; }))
      << responder.out();
}

TEST_F(KeepAwakeInhibitorTest, NoLoginManagerIsNeverActive) {
  std::optional<Responder> refusing;
  struct Case {
    const char* name;
    std::string address;
    bool refusing_responder;
    std::string_view code;
  } cases[] = {
      {"a bus without the service", bus.address(), false, "power_keep_awake_service_unavailable"},
      {"no bus at the address", "unix:path=" + (bus.dir() / "nobody").string(), false,
       "power_keep_awake_service_unavailable"},
      {"a login manager that refuses", bus.address(), true, "power_keep_awake_os_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refusing_responder) {
      refusing.emplace(bus, true);
      ASSERT_TRUE(refusing->ready()) << refusing->out();
    }
    KeepAwakeSession keep(c.address);
    auto answer = keep.acquire("agent_run");
    EXPECT_EQ(reason_of(answer), c.code);
    EXPECT_FALSE(active_of(answer));
    // The lease stands, and the status keeps telling why nothing is held.
    EXPECT_FALSE(lease_of(answer).empty());
    auto status = keep.call("power_keep_awake_status");
    EXPECT_EQ(reason_of(status), c.code);
    EXPECT_FALSE(active_of(status));
  }
}

}  // namespace
}  // namespace kelto::runtime_control
