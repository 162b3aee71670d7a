#include "kelto_computer_use_contract/authority.hpp"

#include <gtest/gtest.h>

namespace kelto::computer_use {
namespace {
TEST(AuthorityEnvelope, Smoke) {
  auto e = ComputerAuthorityEnvelope::deserialize(
      R"({"contract_version":"kelto_computer_use_v4","request_id":"r","session_id":"s","capability":"c","authority_operation":"status"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->operation(), AuthorityOperation::status);
  EXPECT_TRUE(e->validate());
}
}  // namespace
}  // namespace kelto::computer_use
