#include "kelto_platform/power.hpp"

namespace kelto::power {

class InMemoryPowerPlatform::Assertion final : public IdleSleepAssertion {
 public:
  Assertion(InMemoryPowerPlatform& platform, std::weak_ptr<int> alive, std::uint64_t id)
      : platform_(platform), alive_(std::move(alive)), id_(id) {}
  ~Assertion() override {
    // The platform may be gone before an assertion that outlived it.
    if (auto alive = alive_.lock()) platform_.release(id_);
  }

 private:
  InMemoryPowerPlatform& platform_;
  std::weak_ptr<int> alive_;
  std::uint64_t id_;
};

Result<std::unique_ptr<IdleSleepAssertion>> InMemoryPowerPlatform::prevent_idle_sleep(
    std::string_view name) {
  if (refusing_.load()) return fail("power_keep_awake_os_refused");
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  held_.emplace(id, std::string(name));
  ++created_;
  return std::unique_ptr<IdleSleepAssertion>(new Assertion(*this, alive_, id));
}

void InMemoryPowerPlatform::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  held_.erase(id);
}

std::vector<std::string> InMemoryPowerPlatform::held() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [id, name] : held_) names.push_back(name);
  return names;
}

std::size_t InMemoryPowerPlatform::created_count() const {
  std::lock_guard lock(mutex_);
  return created_;
}

}  // namespace kelto::power
