#include "kelto_core/sync.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace kelto {
namespace {

TEST(Guarded, AHolderLeavingByExceptionPoisonsTheLock) {
  Guarded<int> counter(0);
  {
    auto lock = counter.lock("counter_poisoned").value();
    ++*lock;
  }
  EXPECT_THROW(
      {
        auto lock = counter.lock("counter_poisoned").value();
        ++*lock;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(counter.poisoned());
  auto again = counter.lock("counter_poisoned");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "counter_poisoned");
  EXPECT_EQ(counter.try_lock("counter_poisoned").error(), "counter_poisoned");
}

TEST(Guarded, TryLockSkipsWhenHeld) {
  Guarded<int> value(1);
  auto held = value.lock("p").value();
  std::thread other([&] {
    auto attempt = value.try_lock("p");
    ASSERT_TRUE(attempt);
    EXPECT_FALSE(attempt->has_value());
  });
  other.join();
}

}  // namespace
}  // namespace kelto
