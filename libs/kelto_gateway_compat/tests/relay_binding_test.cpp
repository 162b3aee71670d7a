#include <gtest/gtest.h>

#include <string>

#include "kelto_gateway_compat/relay_binding.hpp"

namespace kelto::gateway_compat {
namespace {

RelayMetadata meta(const std::string& device = "d1", const std::string& key = "k1",
                   std::optional<std::uint64_t> generation = std::nullopt) {
  return {"acct", "tenant", "ws", device, "host", key, generation};
}

RelayMetadata ids(std::string account, std::string tenant, std::string workspace, std::string device,
                  std::string host, std::string key) {
  return {std::move(account), std::move(tenant), std::move(workspace), std::move(device),
          std::move(host),    std::move(key),    std::nullopt};
}

TEST(RelayBinding, ValidatesEachIdentifierInOrder) {
  struct Case {
    RelayMetadata metadata;
    std::string code;
  };
  const Case cases[] = {
      {ids("", "", "", "", "", ""), "relay_binding_account_invalid"},
      {ids("a", "t t", "w", "d", "h", "k"), "relay_binding_tenant_invalid"},
      {ids("a", "t", std::string(257, 'w'), "d", "h", "k"), "relay_binding_workspace_invalid"},
      {ids("a", "t", "w", "d\x7f", "h", "k"), "relay_binding_device_invalid"},
      {ids("a", "t", "w", "d", "h\n", "k"), "relay_binding_host_invalid"},
      {ids("a", "t", "w", "d", "h", ""), "relay_binding_key_invalid"},
      {ids(std::string(256, '!'), "t", "w", "d", "h", "\xc3\xa9"), ""},
  };
  for (const auto& c : cases) {
    auto status = RelayBindingState::validate_metadata(c.metadata);
    if (c.code.empty()) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status) << c.code;
      EXPECT_EQ(status.error(), c.code);
      RelayBindingState state;
      EXPECT_EQ(state.bind(c.metadata).error(), c.code);
      EXPECT_EQ(state.check(c.metadata).error(), c.code);
      EXPECT_EQ(state.revoke(c.metadata).error(), c.code);
    }
  }
}

// One step of a binding's life: the operation, the key and generation it
// is given, and what it must answer ("new" for a fresh receipt, "same" for
// the previous one, else a reason code).
struct Step {
  std::string key;
  std::optional<std::uint64_t> generation;
  std::string expect;
};

TEST(RelayBinding, RebindsOnlyForwards) {
  const std::vector<std::vector<Step>> lives = {
      {{"k1", 0, "relay_binding_mismatch"}},
      {{"k1", std::nullopt, "new"}, {"k1", std::nullopt, "same"}, {"k1", 3, "new"},
       {"k1", std::nullopt, "relay_binding_mismatch"}, {"k1", 3, "same"},
       {"k1", 2, "relay_binding_mismatch"}, {"k1", 4, "new"}},
      {{"k1", std::nullopt, "new"}, {"k2", std::nullopt, "new"}, {"k3", 1, "new"},
       {"k4", std::nullopt, "relay_binding_mismatch"}, {"k4", 1, "relay_binding_mismatch"},
       {"k4", 2, "new"}},
      {{"k1", 5, "new"}, {"k1", 5, "same"}, {"k2", 6, "new"}},
  };
  for (std::size_t life = 0; life < lives.size(); ++life) {
    RelayBindingState state;
    RelayReceipt last{};
    for (const auto& step : lives[life]) {
      auto r = state.bind(meta("d1", step.key, step.generation));
      SCOPED_TRACE(testing::Message() << "life " << life << " key " << step.key);
      if (step.expect == "new") {
        ASSERT_TRUE(r) << r.error();
        EXPECT_GT(r->receipt, last.receipt);
        EXPECT_GT(r->epoch, last.epoch);
        last = *r;
      } else if (step.expect == "same") {
        EXPECT_EQ(r.value(), last);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), step.expect);
      }
    }
  }
}

TEST(RelayBinding, ChecksKeyAndGeneration) {
  RelayBindingState state;
  EXPECT_EQ(state.check(meta()).error(), "relay_binding_not_found");
  auto first = state.bind(meta("d1", "k1", 1)).value();
  EXPECT_EQ(state.check(meta("d1", "k1")).value(), first);
  EXPECT_EQ(state.check(meta("d1", "k1", 1)).value(), first);
  auto second = state.bind(meta("d1", "k2", 2)).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(state.check(meta("d1", "k2", 1)).error(), "relay_binding_mismatch");
  EXPECT_EQ(state.check(meta("d1", "k1", 2)).error(), "relay_binding_mismatch");
  EXPECT_EQ(state.check(meta("d1", "k2", 2)).value(), second);

  RelayBindingState unversioned;
  ASSERT_TRUE(unversioned.bind(meta()));
  EXPECT_EQ(unversioned.check(meta("d1", "k1", 1)).error(), "relay_binding_mismatch");
  EXPECT_TRUE(unversioned.check(meta()));
}

TEST(RelayBinding, RevokesOnlyAMatchingBinding) {
  RelayBindingState state;
  EXPECT_FALSE(state.revoke(meta()).value());
  ASSERT_TRUE(state.bind(meta("d1", "k1", 4)));
  EXPECT_EQ(state.revoke(meta("d1", "k2")).error(), "relay_binding_mismatch");
  EXPECT_EQ(state.revoke(meta("d1", "k1", 3)).error(), "relay_binding_mismatch");
  EXPECT_TRUE(state.revoke(meta("d1", "k1")).value());
  EXPECT_EQ(state.check(meta("d1", "k1")).error(), "relay_binding_not_found");

  ASSERT_TRUE(state.bind(meta("d1", "k1")));
  EXPECT_EQ(state.revoke(meta("d1", "k1", 1)).error(), "relay_binding_mismatch");
  EXPECT_TRUE(state.revoke(meta("d1", "k1")).value());
}

TEST(RelayBinding, LimitsDevicesPerAccountAndHost) {
  RelayBindingState state;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(state.bind(meta("d" + std::to_string(i))));
  EXPECT_EQ(state.bind(meta("d32")).error(), "relay_binding_limit");
  EXPECT_TRUE(state.bind(meta("d5", "k9")));  // rebinding still works
  RelayMetadata other_host = meta("d32");
  other_host.host_id = "host2";
  EXPECT_TRUE(state.bind(other_host));
  EXPECT_EQ(state.size(), 33u);
}

TEST(RelayBinding, CountersStopAtTheirEnd) {
  RelayBindingState epochs_spent(0, UINT64_MAX);
  EXPECT_EQ(epochs_spent.bind(meta()).error(),
            "relay_binding_epoch_exhausted");
  RelayBindingState receipts_spent(UINT64_MAX, 0);
  EXPECT_EQ(receipts_spent.bind(meta()).error(),
            "relay_binding_receipt_exhausted");
  EXPECT_EQ(receipts_spent.size(), 0u);
}

}  // namespace
}  // namespace kelto::gateway_compat
