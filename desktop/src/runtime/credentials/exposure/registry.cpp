#include "runtime/credentials/exposure/registry.hpp"

#include <new>
#include <utility>

namespace kelto::credentials::exposure {

namespace {

constexpr std::string_view kHttps = "https://";

bool is_web_key(std::string_view key) noexcept { return key.size() >= kHttps.size() && key.starts_with(kHttps); }

std::unexpected<Reason> refused() { return fail(kCaptureProtected); }

}  // namespace

std::shared_ptr<ExposureRegistry> ExposureRegistry::global() {
  // Leaked on purpose: capturers on other threads may still ask while the
  // process exits.
  static auto* const registry = new std::shared_ptr<ExposureRegistry>(std::make_shared<ExposureRegistry>());
  return *registry;
}

// The checks read the counts the changes keep beside the sets, so a capture
// that finds nothing protected takes no lock; they need not wait for a held
// transition guard either, since nothing they read changes while it lives.
Status ExposureRegistry::check_restoration() {
  if (transition_.poisoned() || entries_.poisoned() || unscoped_web_.poisoned()) return refused();
  if (restoring_.load() != 0) return refused();
  return ok();
}

Status ExposureRegistry::check_capture(std::optional<std::string_view> key) {
  KELTO_TRY_STATUS(check_restoration());
  if (enrollments_.load() != 0) return refused();
  if (protected_.load() == 0) return ok();
  if (!key) return refused();
  auto entries = entries_.lock(kCaptureProtected);
  if (!entries) return refused();
  if ((*entries)->contains(*key)) return refused();
  return ok();
}

Result<std::uint64_t> ExposureRegistry::capture_generation(std::optional<std::string_view> key) {
  const std::uint64_t generation = this->generation();
  KELTO_TRY_STATUS(check_capture(key));
  return generation;
}

Status ExposureRegistry::unchanged_since(std::uint64_t generation) const {
  if (enrollments_.load() != 0 || this->generation() != generation) return refused();
  return ok();
}

Status ExposureRegistry::validate_generation(std::uint64_t generation) {
  KELTO_TRY_STATUS(check_restoration());
  return unchanged_since(generation);
}

Status ExposureRegistry::check_native_capture(std::string_view application) {
  KELTO_TRY_STATUS(check_restoration());
  if (application.empty() || enrollments_.load() != 0) return refused();
  if (protected_.load() == 0) return ok();
  auto entries = entries_.lock(kCaptureProtected);
  if (!entries) return refused();
  if ((*entries)->contains(application)) return refused();
  // Keys are ordered by bytes, so the https keys are one run from the first
  // key at or after the scheme.
  auto web = (*entries)->lower_bound(kHttps);
  if (web != (*entries)->end() && is_web_key(*web)) return refused();
  return ok();
}

Status ExposureRegistry::validate_native_capture(std::string_view application, std::uint64_t generation) {
  KELTO_TRY_STATUS(check_native_capture(application));
  KELTO_TRY_STATUS(check_restoration());
  return unchanged_since(generation);
}

Result<ProtectionSnapshot> ExposureRegistry::protection_snapshot() {
  KELTO_TRY_STATUS(check_restoration());
  auto entries = entries_.lock(kCaptureProtected);
  if (!entries) return refused();
  try {
    return ProtectionSnapshot{.generation = generation(),
                              .entries = std::vector<std::string>((*entries)->begin(), (*entries)->end())};
  } catch (const std::bad_alloc&) {
    return refused();
  }
}

Result<bool> ExposureRegistry::scoped_browser_entry(std::string_view origin) {
  KELTO_TRY_STATUS(check_restoration());
  auto entries = entries_.lock(kCaptureProtected);
  if (!entries) return refused();
  auto unscoped = unscoped_web_.lock(kCaptureProtected);
  if (!unscoped) return refused();
  return origin.size() > 7 && origin.starts_with(kHttps) && (*entries)->contains(origin) &&
         !(*unscoped)->contains(origin);
}

Status ExposureRegistry::protect_browser_entry(std::string_view key, bool scoped) {
  // A failed insertion leaves its lock poisoned: what is protected is then
  // unknown, and every capture stays refused.
  try {
    auto transition = transition_.lock(kCaptureProtected);
    if (!transition) return refused();
    {
      auto entries = entries_.lock(kCaptureProtected);
      if (!entries) return refused();
      (*entries)->emplace(key);
      protected_.store((*entries)->size());
    }
    // The key is protected from here on, so the generation moves even when
    // the rest fails: a capture that began before must not validate.
    struct Raise {
      std::atomic<std::uint64_t>& generation;
      ~Raise() { generation.fetch_add(1); }
    } raise{generation_};
    if (!scoped && is_web_key(key)) {
      auto unscoped = unscoped_web_.lock(kCaptureProtected);
      if (!unscoped) return refused();
      (*unscoped)->emplace(key);
    }
    return ok();
  } catch (const std::bad_alloc&) {
    return refused();
  }
}

Status ExposureRegistry::retire_verified(const KeySet& retired, const KeySet& kept) {
  auto transition = transition_.lock(kCaptureProtected);
  if (!transition) return refused();
  auto entries = entries_.lock(kCaptureProtected);
  if (!entries) return refused();
  auto unscoped = unscoped_web_.lock(kCaptureProtected);
  if (!unscoped) return refused();
  for (const auto& key : retired) {
    if (kept.contains(key)) continue;
    (*entries)->erase(key);
  }
  protected_.store((*entries)->size());
  for (const auto& key : retired) {
    if (kept.contains(key)) continue;
    (*unscoped)->erase(key);
  }
  generation_.fetch_add(1);
  return ok();
}

ExposureGuard ExposureRegistry::begin_enrollment() {
  auto transition = transition_.lock_ignoring_poison();
  enrollments_.fetch_add(1);
  generation_.fetch_add(1);
  return ExposureGuard(this);
}

void ExposureRegistry::end_enrollment() noexcept {
  auto transition = transition_.lock_ignoring_poison();
  generation_.fetch_add(1);
  enrollments_.fetch_sub(1);
}

Result<ExposureTransitionGuard> ExposureRegistry::transition_guard() {
  auto transition = transition_.lock(kCaptureProtected);
  if (!transition) return refused();
  const std::uint64_t generation = this->generation();
  if (!(*transition)->empty() || enrollments_.load(std::memory_order_acquire) != 0 ||
      this->generation() != generation) {
    return refused();
  }
  return ExposureTransitionGuard(this, std::move(*transition));
}

Result<ProtectionSnapshot> ExposureTransitionGuard::snapshot() const {
  const std::uint64_t generation = registry_->generation();
  if (!lock_->empty()) return refused();
  KELTO_TRY_STATUS(registry_->unchanged_since(generation));
  auto entries = registry_->entries_.lock(kCaptureProtected);
  if (!entries) return refused();
  try {
    return ProtectionSnapshot{.generation = generation,
                              .entries = std::vector<std::string>((*entries)->begin(), (*entries)->end())};
  } catch (const std::bad_alloc&) {
    return refused();
  }
}

Status ExposureRegistry::begin_restoration(const std::filesystem::path& root) {
  try {
    auto transition = transition_.lock(kCaptureProtected);
    if (!transition) return refused();
    (*transition)->insert(root);
    restoring_.store((*transition)->size());
    generation_.fetch_add(1);
    return ok();
  } catch (const std::bad_alloc&) {
    return refused();
  }
}

Status ExposureRegistry::finish_restoration(const std::filesystem::path& root) {
  auto transition = transition_.lock(kCaptureProtected);
  if (!transition) return refused();
  (*transition)->erase(root);
  restoring_.store((*transition)->size());
  generation_.fetch_add(1);
  return ok();
}

ExposureGuard::ExposureGuard(ExposureGuard&& other) noexcept : registry_(std::exchange(other.registry_, nullptr)) {}

ExposureGuard& ExposureGuard::operator=(ExposureGuard&& other) noexcept {
  if (this != &other) {
    release();
    registry_ = std::exchange(other.registry_, nullptr);
  }
  return *this;
}

ExposureGuard::~ExposureGuard() { release(); }

void ExposureGuard::release() noexcept {
  if (auto* registry = std::exchange(registry_, nullptr)) registry->end_enrollment();
}

}  // namespace kelto::credentials::exposure
