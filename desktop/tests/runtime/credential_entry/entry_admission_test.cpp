#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "runtime/channel/families/credential_management/entry/entry.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"

namespace kelto::runtime_control::management {
namespace {

TEST(ManagementEntry, WithoutABrokerNothingIsAdmitted) {
  std::array<int, 2> fds{};
  ASSERT_EQ(::pipe(fds.data()), 0);
  EntryContext context;
  auto lifetime = std::make_shared<std::atomic<bool>>(false);
  auto outcome = manage(context, InvalidateEnrollment{}, lifetime, fds[1]);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "credential_owner_unavailable");
  // The admission descriptor was closed unwritten.
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace kelto::runtime_control::management
