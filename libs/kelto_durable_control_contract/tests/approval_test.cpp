#include "kelto_durable_control_contract/approval.hpp"

#include <gtest/gtest.h>

namespace kelto::durable_control_contract {
namespace {

using approval::validate_approval_resolution_ref;

TEST(ApprovalResolution, IdentifiersAreComparedBeforeVersions) {
  struct Case {
    std::uint64_t expected;
    std::uint64_t actual;
    std::string_view pending;
    std::string_view request;
    std::string_view code;  // empty: allowed
  };
  const Case cases[] = {
      {1, 1, "req-1", "req-1", ""},
      {1, 1, "", "", "durable_control_approval_request_mismatch"},
      {1, 1, "req-1", "", "durable_control_approval_request_mismatch"},
      {1, 1, "req-1", "req-1 ", "durable_control_approval_request_mismatch"},
      {1, 1, "req-1", "REQ-1", "durable_control_approval_request_mismatch"},
      {1, 2, "req-1", "req-1", "durable_control_stale_state_version"},
      {1, 2, "req-1", "req-2", "durable_control_approval_request_mismatch"},
      {1, 2, "", "", "durable_control_approval_request_mismatch"},
  };
  for (const auto& c : cases) {
    auto result = validate_approval_resolution_ref(c.expected, c.actual, c.pending, c.request);
    if (c.code.empty()) {
      EXPECT_TRUE(result.has_value()) << c.pending << "/" << c.request;
    } else {
      ASSERT_FALSE(result.has_value()) << c.pending << "/" << c.request;
      EXPECT_EQ(result.error().reason_code(), c.code);
    }
  }
  auto stale = validate_approval_resolution_ref(3, 8, "a", "a");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), DurableControlError::stale(3, 8));
}

}  // namespace
}  // namespace kelto::durable_control_contract
