#include "kelto_core/required.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>

#include "kelto_core/unavailable.hpp"

namespace kelto {
namespace {

class Greeter {
 public:
  static constexpr std::string_view kUnavailable = "greeter_unavailable";
  virtual ~Greeter() = default;
  virtual Result<std::string> greet() = 0;
  virtual Result<std::optional<std::string>> nickname() = 0;
  virtual std::optional<std::string> cached() = 0;
};

class English final : public Greeter {
 public:
  Result<std::string> greet() override { return std::string("hello"); }
  Result<std::optional<std::string>> nickname() override { return std::nullopt; }
  std::optional<std::string> cached() override { return std::nullopt; }
};

}  // namespace

template <>
class Unavailable<Greeter> final : public Greeter {
 public:
  Result<std::string> greet() override { return refusal<Greeter>(); }
  Result<std::optional<std::string>> nickname() override { return refusal<Greeter>(); }
  std::optional<std::string> cached() override { return std::optional<std::string>(refusal<Greeter>()); }
};

namespace {

struct Services {
  Required<Greeter> greeter;
};

// A slot is never empty: it cannot be left out, default-built or given null.
static_assert(!std::is_default_constructible_v<Required<Greeter>>);
static_assert(!std::is_default_constructible_v<Services>);
static_assert(!std::is_constructible_v<Required<Greeter>, std::nullptr_t>);

TEST(Required, HoldsTheRealServiceOrItsStandIn) {
  Services services{.greeter = std::make_shared<English>()};
  EXPECT_EQ(services.greeter->greet().value(), "hello");
  services.greeter = std::make_shared<Unavailable<Greeter>>();
  EXPECT_EQ(services.greeter->greet().error(), "greeter_unavailable");
  // A result that may hold nothing still reports the refusal, never "none".
  EXPECT_EQ(services.greeter->nickname().error(), "greeter_unavailable");
  EXPECT_EQ(services.greeter->cached(), std::nullopt);
  const std::shared_ptr<Greeter>& shared = services.greeter;
  EXPECT_EQ(shared.get(), services.greeter.get());
}

TEST(RequiredDeathTest, AnEmptyPointerStopsTheComposition) {
  EXPECT_DEATH((void)Required<Greeter>(std::shared_ptr<English>()), "");
}

}  // namespace
}  // namespace kelto
