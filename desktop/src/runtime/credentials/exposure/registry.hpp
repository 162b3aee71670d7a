#pragma once

// The one place that knows which surfaces may show a filled secret. Every
// capturer of pixels or page content reads the capture generation and checks
// before it captures, and validates the same generation after: a changed
// generation, an enrolment in progress, an unfinished restoration or a
// protected key all answer "credential_capture_protected", and so does any
// lock left poisoned (the protection state can no longer be trusted, so
// captures stay refused for the rest of the process).
//
// Locks, when more than one is held: transition, then entries, then web.
// The generation only moves while the transition lock is held.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/sync.hpp"

namespace kelto::credentials::exposure {

inline constexpr std::string_view kCaptureProtected = "credential_capture_protected";

using KeySet = std::set<std::string, std::less<>>;

struct ProtectionSnapshot {
  std::uint64_t generation = 0;
  // In ascending byte order.
  std::vector<std::string> entries;
};

class ExposureRegistry;

// One native credential capture in progress; every capture is refused while
// it lives. Released once, when dropped or by `release`.
class ExposureGuard {
 public:
  ExposureGuard(ExposureGuard&& other) noexcept;
  ExposureGuard& operator=(ExposureGuard&& other) noexcept;
  ExposureGuard(const ExposureGuard&) = delete;
  ExposureGuard& operator=(const ExposureGuard&) = delete;
  ~ExposureGuard();

  void release() noexcept;

 private:
  friend class ExposureRegistry;
  explicit ExposureGuard(ExposureRegistry* registry) noexcept : registry_(registry) {}
  ExposureRegistry* registry_;
};

// The transition lock, held: no protection, retirement, enrolment or
// restoration changes while it lives. Hold it only briefly.
class ExposureTransitionGuard {
 public:
  [[nodiscard]] Result<ProtectionSnapshot> snapshot() const;

 private:
  friend class ExposureRegistry;
  ExposureTransitionGuard(ExposureRegistry* registry, Guarded<std::set<std::filesystem::path>>::Lock lock)
      : registry_(registry), lock_(std::move(lock)) {}
  ExposureRegistry* registry_;
  Guarded<std::set<std::filesystem::path>>::Lock lock_;
};

class ExposureRegistry {
 public:
  // The process's registry: made empty on first use, never destroyed. Tests
  // may make registries of their own; guards must not outlive theirs.
  [[nodiscard]] static std::shared_ptr<ExposureRegistry> global();

  ExposureRegistry() = default;
  ExposureRegistry(const ExposureRegistry&) = delete;
  ExposureRegistry& operator=(const ExposureRegistry&) = delete;

  [[nodiscard]] std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  [[nodiscard]] Status check_restoration();
  // With a key: refused when exactly that key is protected; without one:
  // refused when anything is.
  [[nodiscard]] Status check_capture(std::optional<std::string_view> key = std::nullopt);
  // The generation read before the check.
  [[nodiscard]] Result<std::uint64_t> capture_generation(std::optional<std::string_view> key = std::nullopt);
  [[nodiscard]] Status validate_generation(std::uint64_t generation);
  // Also refused while any web origin is protected: a browser window showing
  // it may be on screen.
  [[nodiscard]] Status check_native_capture(std::string_view application);
  [[nodiscard]] Status validate_native_capture(std::string_view application, std::uint64_t generation);
  [[nodiscard]] Result<ProtectionSnapshot> protection_snapshot();
  // True when the https origin is protected only by entries scoped to the
  // in-app browser profile.
  [[nodiscard]] Result<bool> scoped_browser_entry(std::string_view origin);

  // Only through the exposure catalog's record protection.
  [[nodiscard]] Status protect_browser_entry(std::string_view key, bool scoped);
  // Only by the verified clean-up: removes what is retired and not kept.
  [[nodiscard]] Status retire_verified(const KeySet& retired, const KeySet& kept);

  // Never fails: the count stays exact even on a poisoned lock.
  [[nodiscard]] ExposureGuard begin_enrollment();
  [[nodiscard]] Result<ExposureTransitionGuard> transition_guard();

  // Only by the exposure recovery store: captures stay refused from the
  // beginning of a root's restoration until its finish.
  [[nodiscard]] Status begin_restoration(const std::filesystem::path& root);
  [[nodiscard]] Status finish_restoration(const std::filesystem::path& root);

 private:
  friend class ExposureGuard;
  friend class ExposureTransitionGuard;
  friend struct ExposureRegistryTestAccess;

  [[nodiscard]] Status unchanged_since(std::uint64_t generation) const;
  void end_enrollment() noexcept;

  std::atomic<std::uint64_t> enrollments_{0};
  std::atomic<std::uint64_t> generation_{0};
  // The sizes of the restorations and of the entries, kept under their locks.
  std::atomic<std::size_t> restoring_{0};
  std::atomic<std::size_t> protected_{0};
  // The transition lock guards the unfinished restorations' roots.
  Guarded<std::set<std::filesystem::path>> transition_;
  Guarded<KeySet> entries_;
  // The https keys protected by at least one entry not scoped to the in-app
  // browser profile.
  Guarded<KeySet> unscoped_web_;
};

}  // namespace kelto::credentials::exposure
