#include "kelto_browser_contract/task_network.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelto::task_network {
namespace {

TEST(TaskOrigins, KeepsOriginsSortedAndAuthoritiesInOrder) {
  auto origins = TaskOrigins::make({"https://b.example", "https://a.example:8443", "https://[::1]",
                                    "https://192.0.2.1", "https://xn--bcher-kva.example"});
  ASSERT_TRUE(origins);
  EXPECT_EQ(origins->origins(),
            (std::vector<std::string>{"https://192.0.2.1", "https://[::1]", "https://a.example:8443",
                                      "https://b.example", "https://xn--bcher-kva.example"}));
  EXPECT_EQ(origins->authorities(),
            (std::vector<Authority>{{"b.example", 443}, {"a.example", 8443}, {"::1", 443}, {"192.0.2.1", 443},
                                    {"xn--bcher-kva.example", 443}}));
  auto reordered = TaskOrigins::make({"https://a.example:8443", "https://b.example", "https://[::1]",
                                      "https://192.0.2.1", "https://xn--bcher-kva.example"});
  ASSERT_TRUE(reordered);
  EXPECT_NE(*reordered, *origins);
  EXPECT_EQ(*TaskOrigins::make({"https://b.example"}), *TaskOrigins::make({"https://b.example"}));
}

TEST(TaskOrigins, RefusesAnythingButExactCanonicalHttpsOrigins) {
  std::vector<std::string> too_many;
  for (int i = 0; i < 65; ++i) too_many.push_back("https://h" + std::to_string(i) + ".example");
  const std::vector<std::vector<std::string>> refused = {
      {},
      too_many,
      {"https://example.com/"},
      {"https://example.com/path"},
      {"https://example.com:443"},
      {"https://example.com:0"},
      {"https://Example.com"},
      {"http://example.com"},
      {"wss://example.com"},
      {"https://user@example.com"},
      {"https://example.com?"},
      {"https://example.com#x"},
      {"https://example.com."},
      {"https://a_b.example"},
      {"https://b\xC3\xBC" "cher.example"},
      {"https://[::ffff:127.0.0.1]"},
      {"https://example.com", "https://example.com"},
  };
  for (const auto& list : refused) {
    auto result = TaskOrigins::make(list);
    ASSERT_FALSE(result) << (list.empty() ? "(empty)" : list.front());
    EXPECT_EQ(result.error().code(), kTaskPolicyInvalid);
  }
  too_many.pop_back();
  EXPECT_TRUE(TaskOrigins::make(too_many));
}

}  // namespace
}  // namespace kelto::task_network
