#include "kelto_computer_use_contract/predicates.hpp"

#include "kelto_computer_use_contract/canonical.hpp"

namespace kelto::computer_use::verification {
namespace {

constexpr std::size_t kMaxPredicates = 8;
constexpr std::uint32_t kMaxTimeoutMs = 10000;
constexpr std::uint8_t kMaxStableSamples = 5;
constexpr std::size_t kSelectorLimit = 256;
constexpr std::uint64_t kMaxToleranceMicropoints = 100000000;
constexpr std::size_t kFactTextLimit = 256;

[[nodiscard]] bool element_predicate_valid(const ElementPredicate& p) {
  const auto& selector = p.selector;
  if (!selector.role && !selector.label) return false;
  if (selector.role && validate_bounded_printable(*selector.role, kSelectorLimit)) return false;
  if (selector.label && validate_bounded_printable(*selector.label, kSelectorLimit)) return false;
  // Absence is observed as "no match", never asserted: a predicate that an
  // element does not exist could be satisfied by looking at the wrong window.
  if (p.exists && !*p.exists) return false;
  if (p.value) return validate_text(*p.value);
  return p.exists || p.enabled || p.selected;
}

[[nodiscard]] bool window_predicate_valid(const WindowPredicate& p) {
  if (!p.exists && !p.bounds) return false;
  if (p.bounds) {
    const auto& b = *p.bounds;
    if (b.width_micropoints == 0 || b.height_micropoints == 0) return false;
    if (b.tolerance_micropoints && *b.tolerance_micropoints > kMaxToleranceMicropoints) {
      return false;
    }
  }
  return true;
}

[[nodiscard]] bool fact_text_valid(const std::optional<std::string>& text, std::size_t limit) {
  return !text || (text->size() <= limit && text->find('\0') == std::string::npos);
}

[[nodiscard]] bool fact_valid(const VerificationObservedFact& fact) {
  if (const auto* window = std::get_if<WindowFact>(&fact)) {
    return !window->bounds ||
           (window->bounds->width_micropoints != 0 && window->bounds->height_micropoints != 0);
  }
  const auto& element = std::get<ElementFact>(fact);
  if (element.matches == 0 && element.element_index) return false;
  return fact_text_valid(element.role, kFactTextLimit) &&
         fact_text_valid(element.label, kFactTextLimit) &&
         (!element.value || validate_text(*element.value));
}

}  // namespace

Status validate_verify_request(std::span<const StatePredicate> predicates,
                               std::uint32_t timeout_ms, std::uint8_t stable_samples) {
  auto invalid = [] { return fail("computer_request_invalid"); };
  if (predicates.empty() || predicates.size() > kMaxPredicates) return invalid();
  if (timeout_ms > kMaxTimeoutMs) return invalid();
  if (stable_samples < 1 || stable_samples > kMaxStableSamples) return invalid();
  if (timeout_ms == 0 && stable_samples != 1) return invalid();
  for (const auto& predicate : predicates) {
    if (predicate.window.has_value() == predicate.element.has_value()) return invalid();
    bool valid = predicate.element ? element_predicate_valid(*predicate.element)
                                   : window_predicate_valid(*predicate.window);
    if (!valid) return invalid();
  }
  return ok();
}

VerificationStatus aggregate_status(std::span<const PredicateOutcome> outcomes) noexcept {
  auto result = VerificationStatus::satisfied;
  for (const auto& outcome : outcomes) {
    if (outcome.status == VerificationStatus::unsatisfied) return VerificationStatus::unsatisfied;
    if (outcome.status == VerificationStatus::unknown) result = VerificationStatus::unknown;
  }
  return result;
}

Status VerifyStateResult::validate(std::size_t request_predicate_count) const {
  auto invalid = [] { return fail("computer_provider_response_invalid"); };
  if (request_predicate_count < 1 || request_predicate_count > kMaxPredicates) return invalid();
  if (predicates.size() != request_predicate_count) return invalid();
  if (samples < 1 || elapsed_ms > kMaxVerifyElapsedMs) return invalid();
  if (status == VerificationStatus::satisfied && !stable) return invalid();
  for (std::size_t i = 0; i < predicates.size(); ++i) {
    const auto& outcome = predicates[i];
    if (outcome.index != i) return invalid();
    if (outcome.unknown_reason.has_value() != (outcome.status == VerificationStatus::unknown)) {
      return invalid();
    }
    if (outcome.observed && !fact_valid(*outcome.observed)) return invalid();
  }
  if (status != aggregate_status(predicates)) return invalid();
  return ok();
}

}  // namespace kelto::computer_use::verification
