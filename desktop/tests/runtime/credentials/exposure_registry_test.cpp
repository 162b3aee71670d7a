#include "runtime/credentials/exposure/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelto::credentials::exposure {

// Leaves one of the registry's locks as a holder that failed would.
struct ExposureRegistryTestAccess {
  enum class Which { transition, entries, web };
  static void poison(ExposureRegistry& registry, Which which) {
    try {
      switch (which) {
        case Which::transition: {
          auto lock = registry.transition_.lock("test");
          throw std::runtime_error("holder failed");
        }
        case Which::entries: {
          auto lock = registry.entries_.lock("test");
          throw std::runtime_error("holder failed");
        }
        case Which::web: {
          auto lock = registry.unscoped_web_.lock("test");
          throw std::runtime_error("holder failed");
        }
      }
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

constexpr std::string_view kGoogle = "https://accounts.google.com";
constexpr std::string_view kOther = "https://example.com";
constexpr std::string_view kApp = "macos:com.example.Mail";
constexpr std::string_view kOtherApp = "macos:com.example.Notes";

bool refused(const Status& status) {
  return !status && status.error().code() == kCaptureProtected;
}
template <class T>
bool refused(const Result<T>& result) {
  return !result && result.error().code() == kCaptureProtected;
}

TEST(ExposureRegistry, AFreshRegistryLetsCapturesThroughButNeverAnUnnamedApplication) {
  ExposureRegistry registry;
  EXPECT_TRUE(registry.check_capture());
  EXPECT_TRUE(registry.check_capture(kGoogle));
  EXPECT_TRUE(registry.check_native_capture(kApp));
  EXPECT_TRUE(refused(registry.check_native_capture("")));
  auto generation = registry.capture_generation();
  ASSERT_TRUE(generation);
  EXPECT_EQ(*generation, 0u);
  EXPECT_TRUE(registry.validate_generation(0));
  EXPECT_TRUE(registry.validate_native_capture(kApp, 0));
}

struct CaptureCase {
  const char* name;
  std::function<Status(ExposureRegistry&)> check;
  bool allowed;
};

TEST(ExposureRegistry, WhatAProtectedKeyRefuses) {
  // One web origin protected.
  const std::vector<CaptureCase> web_cases = {
      {"that origin", [](auto& r) { return r.check_capture(kGoogle); }, false},
      {"that origin with a trailing slash", [](auto& r) { return r.check_capture("https://accounts.google.com/"); },
       true},
      {"another origin", [](auto& r) { return r.check_capture(kOther); }, true},
      {"no key", [](auto& r) { return r.check_capture(); }, false},
      {"any native application", [](auto& r) { return r.check_native_capture(kApp); }, false},
  };
  ExposureRegistry web;
  ASSERT_TRUE(web.protect_browser_entry(kGoogle, false));
  for (const auto& c : web_cases) EXPECT_EQ(static_cast<bool>(c.check(web)), c.allowed) << c.name;

  // One native application protected.
  const std::vector<CaptureCase> native_cases = {
      {"that application", [](auto& r) { return r.check_native_capture(kApp); }, false},
      {"another application", [](auto& r) { return r.check_native_capture(kOtherApp); }, true},
      {"an origin", [](auto& r) { return r.check_capture(kGoogle); }, true},
      {"no key", [](auto& r) { return r.check_capture(); }, false},
  };
  ExposureRegistry native;
  ASSERT_TRUE(native.protect_browser_entry(kApp, false));
  for (const auto& c : native_cases) EXPECT_EQ(static_cast<bool>(c.check(native)), c.allowed) << c.name;

  // "http://" keys are not web origins for the native rule.
  ExposureRegistry plain;
  ASSERT_TRUE(plain.protect_browser_entry("http://example.com", false));
  EXPECT_TRUE(plain.check_native_capture(kApp));
}

TEST(ExposureRegistry, ACaptureIsValidOnlyWhileNothingChanged) {
  ExposureRegistry registry;
  auto before = registry.capture_generation(kOther);
  ASSERT_TRUE(before);
  EXPECT_TRUE(registry.validate_generation(*before));

  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, true));
  EXPECT_TRUE(refused(registry.validate_generation(*before)));
  EXPECT_EQ(registry.generation(), *before + 1);

  // Protecting a key already there still moves the generation.
  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, true));
  EXPECT_EQ(registry.generation(), *before + 2);

  auto native = registry.generation();
  ASSERT_TRUE(registry.protect_browser_entry(kApp, false));
  EXPECT_TRUE(refused(registry.validate_native_capture(kOtherApp, native)));
}

TEST(ExposureRegistry, AnEnrolmentRefusesEveryCaptureUntilItsGuardIsReleasedOnce) {
  ExposureRegistry registry;
  const auto start = registry.generation();
  {
    auto guard = registry.begin_enrollment();
    EXPECT_TRUE(refused(registry.check_capture()));
    EXPECT_TRUE(refused(registry.check_capture(kOther)));
    EXPECT_TRUE(refused(registry.capture_generation()));
    EXPECT_TRUE(refused(registry.check_native_capture(kApp)));
    EXPECT_TRUE(refused(registry.validate_generation(registry.generation())));
    EXPECT_TRUE(refused(registry.transition_guard()));
    // A snapshot taken now is refused later by the generation.
    auto snapshot = registry.protection_snapshot();
    ASSERT_TRUE(snapshot);

    auto moved = std::move(guard);
    moved.release();
    moved.release();
    EXPECT_TRUE(refused(registry.validate_generation(snapshot->generation)));
  }
  EXPECT_EQ(registry.generation(), start + 2);
  EXPECT_TRUE(registry.check_capture());
}

TEST(ExposureRegistry, ScopedBrowserEntries) {
  ExposureRegistry registry;
  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, true));
  ASSERT_TRUE(registry.protect_browser_entry("http://example.com", true));
  EXPECT_EQ(registry.scoped_browser_entry(kGoogle), true);
  EXPECT_EQ(registry.scoped_browser_entry("http://example.com"), false);
  EXPECT_EQ(registry.scoped_browser_entry(kOther), false);
  EXPECT_EQ(registry.scoped_browser_entry("https://"), false);

  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, false));
  EXPECT_EQ(registry.scoped_browser_entry(kGoogle), false);
}

TEST(ExposureRegistry, RetirementRemovesOnlyWhatIsRetiredAndNotKept) {
  ExposureRegistry registry;
  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, false));
  ASSERT_TRUE(registry.protect_browser_entry(kOther, false));
  ASSERT_TRUE(registry.protect_browser_entry(kApp, false));
  const auto before = registry.generation();

  ASSERT_TRUE(registry.retire_verified(KeySet{std::string(kGoogle), std::string(kOther)}, KeySet{std::string(kOther)}));
  EXPECT_EQ(registry.generation(), before + 1);
  EXPECT_TRUE(registry.check_capture(kGoogle));
  EXPECT_TRUE(refused(registry.check_capture(kOther)));
  // Gone from the unscoped set too: protecting it scoped again is scoped only.
  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, true));
  EXPECT_EQ(registry.scoped_browser_entry(kGoogle), true);

  auto snapshot = registry.protection_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->entries, (std::vector<std::string>{std::string(kGoogle), std::string(kOther), std::string(kApp)}));

  // Nothing removed still moves the generation.
  const auto after = registry.generation();
  ASSERT_TRUE(registry.retire_verified({}, {}));
  EXPECT_EQ(registry.generation(), after + 1);
}

TEST(ExposureRegistry, ARestorationRefusesCapturesUntilItsRootFinishes) {
  ExposureRegistry registry;
  ASSERT_TRUE(registry.begin_restoration("/state/credentials/exposure-recovery"));
  EXPECT_TRUE(refused(registry.check_capture(kOther)));
  EXPECT_TRUE(refused(registry.check_native_capture(kApp)));
  EXPECT_TRUE(refused(registry.protection_snapshot()));
  EXPECT_TRUE(refused(registry.transition_guard()));

  // Another root, or one never begun, finishes nothing but still moves the
  // generation.
  auto before = registry.generation();
  ASSERT_TRUE(registry.finish_restoration("/elsewhere"));
  EXPECT_EQ(registry.generation(), before + 1);
  EXPECT_TRUE(refused(registry.check_capture()));

  // Paths compare by their components.
  ASSERT_TRUE(registry.finish_restoration("/state//credentials/exposure-recovery"));
  EXPECT_TRUE(registry.check_capture());
  EXPECT_TRUE(registry.transition_guard());
}

TEST(ExposureRegistry, ATransitionGuardHoldsEveryChangeUntilReleased) {
  ExposureRegistry registry;
  ASSERT_TRUE(registry.protect_browser_entry(kGoogle, false));
  auto guard = registry.transition_guard();
  ASSERT_TRUE(guard);
  auto snapshot = guard->snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->generation, registry.generation());
  EXPECT_EQ(snapshot->entries, std::vector<std::string>{std::string(kGoogle)});

  std::atomic<bool> second_held{false};
  std::atomic<bool> protected_other{false};
  std::atomic<bool> enrolled{false};
  std::thread second([&] { second_held = static_cast<bool>(registry.transition_guard()); });
  std::thread protect([&] { protected_other = static_cast<bool>(registry.protect_browser_entry(kOther, false)); });
  std::thread enrol([&] {
    auto enrolment = registry.begin_enrollment();
    enrolled = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second_held);
  EXPECT_FALSE(protected_other);
  EXPECT_FALSE(enrolled);
  // Checks answer from the state the guard holds still.
  EXPECT_TRUE(registry.check_capture(kApp));
  EXPECT_TRUE(refused(registry.check_capture(kGoogle)));
  EXPECT_EQ(registry.generation(), snapshot->generation);

  { auto released = std::move(*guard); }
  second.join();
  protect.join();
  enrol.join();
  EXPECT_TRUE(protected_other);
  EXPECT_TRUE(enrolled);
  EXPECT_TRUE(refused(registry.check_capture(kOther)));
  EXPECT_TRUE(refused(registry.validate_generation(snapshot->generation)));
}

TEST(ExposureRegistry, APoisonedLockKeepsEveryCaptureRefusedButEnrolmentsCounted) {
  using Which = ExposureRegistryTestAccess::Which;
  for (Which which : {Which::transition, Which::entries, Which::web}) {
    ExposureRegistry registry;
    ExposureRegistryTestAccess::poison(registry, which);
    EXPECT_TRUE(refused(registry.check_capture(kOther)));
    EXPECT_TRUE(refused(registry.check_native_capture(kApp)));
    EXPECT_TRUE(refused(registry.capture_generation()));
    EXPECT_TRUE(refused(registry.validate_generation(registry.generation())));
    EXPECT_TRUE(refused(registry.protection_snapshot()));
    EXPECT_TRUE(refused(registry.scoped_browser_entry(kGoogle)));
    EXPECT_TRUE(refused(registry.retire_verified({}, {})));
    // A key added before the web step fails still moves the generation.
    const auto protecting = registry.generation();
    EXPECT_TRUE(refused(registry.protect_browser_entry(kGoogle, false)));
    EXPECT_EQ(registry.generation(), protecting + (which == Which::web ? 1 : 0));

    const auto before = registry.generation();
    { auto guard = registry.begin_enrollment(); }
    EXPECT_EQ(registry.generation(), before + 2);
  }
}

TEST(ExposureRegistry, OneRegistryPerProcess) {
  EXPECT_EQ(ExposureRegistry::global(), ExposureRegistry::global());
}

}  // namespace
}  // namespace kelto::credentials::exposure
