#include "kelto_platform/power.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kelto::power {
namespace {

using namespace std::chrono_literals;

class KeepAwakeOwnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryPowerPlatform> platform = std::make_shared<InMemoryPowerPlatform>();
  KeepAwakeOwner owner{platform};
  std::atomic<bool> open{false};
  std::atomic<bool> closing{true};
  Clock::time_point t0 = Clock::now();
};

TEST_F(KeepAwakeOwnerTest, LeaseLengthBoundsAreInclusive) {
  struct Case {
    std::uint64_t lease_ms;
    std::string code;
  } cases[] = {{999, "power_keep_awake_request_invalid"},
               {1000, "power_keep_awake_active"},
               {300000, "power_keep_awake_active"},
               {300001, "power_keep_awake_request_invalid"},
               {0, "power_keep_awake_request_invalid"}};
  for (const auto& c : cases) {
    auto out = owner.acquire("s", open, KeepAwakeReason::agent_run, c.lease_ms, t0);
    EXPECT_EQ(out.reason_code, c.code) << c.lease_ms;
    EXPECT_EQ(out.lease_id.has_value(), c.code == "power_keep_awake_active") << c.lease_ms;
  }
  EXPECT_EQ(owner.status("s", t0).lease_count, 2u);
}

TEST_F(KeepAwakeOwnerTest, AcquireHoldsOneAssertionNamedAfterTheFirstReason) {
  auto first = owner.acquire("s", open, KeepAwakeReason::goal_turn, 5000, t0);
  ASSERT_TRUE(first.lease_id);
  EXPECT_TRUE(valid_lease_id(*first.lease_id));
  EXPECT_EQ(first.lease_ms, 5000u);
  EXPECT_TRUE(first.active);
  EXPECT_TRUE(first.supported);
  auto second = owner.acquire("s", open, KeepAwakeReason::wake_up_run, 5000, t0);
  EXPECT_NE(*second.lease_id, *first.lease_id);
  EXPECT_EQ(second.lease_count, 2u);
  EXPECT_EQ(platform->held(), std::vector<std::string>{"KELTO is working on a goal"});
  EXPECT_EQ(platform->created_count(), 1u);
}

TEST_F(KeepAwakeOwnerTest, ExpiryReleasesTheAssertion) {
  owner.acquire("s", open, KeepAwakeReason::agent_run, 1000, t0);
  owner.expire_leases(t0 + 999ms);
  EXPECT_EQ(platform->held().size(), 1u);
  auto out = owner.status("s", t0 + 1000ms);
  EXPECT_EQ(out.reason_code, "power_keep_awake_idle");
  EXPECT_EQ(out.lease_count, 0u);
  EXPECT_FALSE(out.active);
  EXPECT_TRUE(platform->held().empty());
}

TEST_F(KeepAwakeOwnerTest, LimitCountsEverySessionAndFreesOnExpiry) {
  for (int i = 0; i < 64; ++i) {
    auto session = "s" + std::to_string(i % 3);
    auto ms = i == 0 ? 1000u : 60000u;
    ASSERT_EQ(owner.acquire(session, open, KeepAwakeReason::agent_run, ms, t0).reason_code,
              "power_keep_awake_active");
  }
  auto refused = owner.acquire("other", open, KeepAwakeReason::agent_run, 1000, t0);
  EXPECT_EQ(refused.reason_code, "power_keep_awake_lease_limit");
  EXPECT_FALSE(refused.lease_id);
  EXPECT_EQ(refused.lease_count, 0u);
  auto later = owner.acquire("other", open, KeepAwakeReason::agent_run, 1000, t0 + 1s);
  EXPECT_EQ(later.reason_code, "power_keep_awake_active");
}

TEST_F(KeepAwakeOwnerTest, RenewAndReleaseAreScopedToTheSession) {
  auto mine = owner.acquire("a", open, KeepAwakeReason::agent_run, 1000, t0);
  auto theirs = owner.acquire("b", open, KeepAwakeReason::agent_run, 60000, t0);
  EXPECT_EQ(owner.renew("b", open, *mine.lease_id, 5000, t0).reason_code,
            "power_keep_awake_lease_unknown");
  // Releasing a foreign lease leaves it in place and is no error.
  EXPECT_EQ(owner.release("a", *theirs.lease_id, t0).reason_code, "power_keep_awake_active");
  EXPECT_EQ(owner.status("b", t0).lease_count, 1u);
  auto renewed = owner.renew("a", open, *mine.lease_id, 5000, t0 + 500ms);
  EXPECT_EQ(renewed.reason_code, "power_keep_awake_active");
  EXPECT_EQ(renewed.lease_id, mine.lease_id);
  EXPECT_EQ(owner.status("a", t0 + 2s).lease_count, 1u);
  // Too late: the lease ended.
  EXPECT_EQ(owner.renew("a", open, *mine.lease_id, 5000, t0 + 6s).reason_code,
            "power_keep_awake_lease_unknown");
  // Releasing one session keeps the assertion for the other.
  owner.acquire("a", open, KeepAwakeReason::agent_run, 60000, t0 + 6s);
  EXPECT_EQ(owner.release_session("a", t0 + 6s).reason_code, "power_keep_awake_active");
  EXPECT_EQ(owner.release_session("b", t0 + 6s).reason_code, "power_keep_awake_idle");
  EXPECT_TRUE(platform->held().empty());
}

TEST_F(KeepAwakeOwnerTest, MalformedLeaseIdentifiersAreRefused) {
  auto lease = owner.acquire("s", open, KeepAwakeReason::agent_run, 5000, t0);
  std::string upper = *lease.lease_id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& id : {lease.lease_id->substr(1), upper, std::string(32, 'g'),
                                std::string()}) {
    if (id == *lease.lease_id) continue;
    EXPECT_EQ(owner.renew("s", open, id, 5000, t0).reason_code,
              "power_keep_awake_request_invalid");
    EXPECT_EQ(owner.release("s", id, t0).reason_code, "power_keep_awake_request_invalid");
  }
  // A well-formed identifier that no lease has is ignored by release.
  EXPECT_EQ(owner.release("s", std::string(32, 'a'), t0).reason_code, "power_keep_awake_active");
}

TEST_F(KeepAwakeOwnerTest, RefusedAssertionKeepsTheLeaseAndRetries) {
  platform->set_refusing(true);
  auto out = owner.acquire("s", open, KeepAwakeReason::agent_run, 5000, t0);
  EXPECT_EQ(out.reason_code, "power_keep_awake_os_refused");
  EXPECT_TRUE(out.lease_id);
  EXPECT_FALSE(out.active);
  EXPECT_EQ(owner.status("s", t0).reason_code, "power_keep_awake_os_refused");
  platform->set_refusing(false);
  EXPECT_EQ(owner.renew("s", open, *out.lease_id, 5000, t0).reason_code, "power_keep_awake_active");
  EXPECT_EQ(owner.status("s", t0).reason_code, "power_keep_awake_active");
}

TEST_F(KeepAwakeOwnerTest, ClosingRefusesNewWorkButNotReleases) {
  auto lease = owner.acquire("s", open, KeepAwakeReason::agent_run, 5000, t0);
  EXPECT_EQ(owner.acquire("s", closing, KeepAwakeReason::agent_run, 5000, t0).reason_code,
            "power_keep_awake_unavailable");
  EXPECT_EQ(owner.renew("s", closing, *lease.lease_id, 5000, t0).reason_code,
            "power_keep_awake_unavailable");
  EXPECT_EQ(owner.status("s", t0).lease_count, 1u);
  EXPECT_EQ(owner.release("s", *lease.lease_id, t0).reason_code, "power_keep_awake_idle");
}

TEST_F(KeepAwakeOwnerTest, FailedEntropyDrawTakesNoLease) {
  KeepAwakeOwner starved(platform, [](std::span<std::uint8_t>) { return false; });
  auto out = starved.acquire("s", open, KeepAwakeReason::agent_run, 5000, t0);
  EXPECT_EQ(out.reason_code, "power_keep_awake_unavailable");
  EXPECT_EQ(starved.status("s", t0).lease_count, 0u);
}

TEST(PowerDiagnosis, EveryCodeHasASentence) {
  EXPECT_EQ(diagnosis("power_keep_awake_active"),
            "KELTO is keeping this computer awake while the agent works.");
  EXPECT_EQ(diagnosis("power_keep_awake_unavailable"),
            "KELTO is closing, so it no longer keeps this computer awake.");
  EXPECT_EQ(diagnosis("anything_else"), diagnosis("power_keep_awake_unavailable"));
  EXPECT_EQ(assertion_name(KeepAwakeReason::wake_up_run), "KELTO is running a Wake Up");
}

}  // namespace
}  // namespace kelto::power
