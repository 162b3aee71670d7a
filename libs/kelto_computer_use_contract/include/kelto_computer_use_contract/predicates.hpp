#pragma once

// What `verify_state` asks about a window or its elements, and what the
// desktop answers. The predicates travel inside a request and are read with
// it; the result is only ever written. Both checks are pure: they look at a
// finished record and never change it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelto_computer_use_contract/clipboard.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

namespace verification {

enum class VerificationStatus : std::uint8_t { satisfied, unsatisfied, unknown };

enum class VerificationUnknownReason : std::uint8_t {
  invalid_predicate,
  unsupported_predicate,
  untrusted_source,
  multi_match,
  target_missing,
  observation_unavailable,
  projection_incomplete,
  stability_unproven,
};

}  // namespace verification
}  // namespace kelto::computer_use

template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::verification::VerificationStatus> =
    std::array<std::string_view, 3>{"satisfied", "unsatisfied", "unknown"};

template <>
inline constexpr auto
    kelto::json::enum_names<kelto::computer_use::verification::VerificationUnknownReason> =
        std::array<std::string_view, 8>{"invalid_predicate",     "unsupported_predicate",
                                        "untrusted_source",      "multi_match",
                                        "target_missing",        "observation_unavailable",
                                        "projection_incomplete", "stability_unproven"};

namespace kelto::computer_use::verification {

// ---------------------------------------------------------------- predicates

struct BoundsExpectation {
  std::int64_t x_micropoints{};
  std::int64_t y_micropoints{};
  std::uint64_t width_micropoints{};
  std::uint64_t height_micropoints{};
  // Absent compares exactly, like 0; kept apart so a request writes back as
  // it came.
  std::optional<std::uint64_t> tolerance_micropoints;

  friend bool operator==(const BoundsExpectation&, const BoundsExpectation&) = default;
  static constexpr auto keys = json::keys(
      json::required("x_micropoints", &BoundsExpectation::x_micropoints),
      json::required("y_micropoints", &BoundsExpectation::y_micropoints),
      json::required("width_micropoints", &BoundsExpectation::width_micropoints),
      json::required("height_micropoints", &BoundsExpectation::height_micropoints),
      json::nullable("tolerance_micropoints", &BoundsExpectation::tolerance_micropoints,
                     json::Emit::omit_when_absent));
};

struct WindowPredicate {
  std::optional<bool> exists;
  std::optional<BoundsExpectation> bounds;

  friend bool operator==(const WindowPredicate&, const WindowPredicate&) = default;
  static constexpr auto keys = json::keys(
      json::nullable("exists", &WindowPredicate::exists, json::Emit::omit_when_absent),
      json::nullable("bounds", &WindowPredicate::bounds, json::Emit::omit_when_absent));
};

struct ElementSelector {
  std::optional<std::string> role;
  std::optional<std::string> label;

  friend bool operator==(const ElementSelector&, const ElementSelector&) = default;
  static constexpr auto keys = json::keys(
      json::nullable("role", &ElementSelector::role, json::Emit::omit_when_absent),
      json::nullable("label", &ElementSelector::label, json::Emit::omit_when_absent));
};

struct ElementPredicate {
  ElementSelector selector;
  std::optional<bool> exists;
  std::optional<std::string> value;
  std::optional<bool> enabled;
  std::optional<bool> selected;

  friend bool operator==(const ElementPredicate&, const ElementPredicate&) = default;
  static constexpr auto keys = json::keys(
      json::required("selector", &ElementPredicate::selector),
      json::nullable("exists", &ElementPredicate::exists, json::Emit::omit_when_absent),
      json::nullable("value", &ElementPredicate::value, json::Emit::omit_when_absent),
      json::nullable("enabled", &ElementPredicate::enabled, json::Emit::omit_when_absent),
      json::nullable("selected", &ElementPredicate::selected, json::Emit::omit_when_absent));
};

// Exactly one of the two is meant to be present; reading lets both or
// neither through and `validate_verify_request` refuses them.
struct StatePredicate {
  std::optional<WindowPredicate> window;
  std::optional<ElementPredicate> element;

  friend bool operator==(const StatePredicate&, const StatePredicate&) = default;
  static constexpr auto keys = json::keys(
      json::nullable("window", &StatePredicate::window, json::Emit::omit_when_absent),
      json::nullable("element", &StatePredicate::element, json::Emit::omit_when_absent));
};

// The bounds of a `verify_state` request and each predicate's own rules,
// first failure wins: "computer_request_invalid".
[[nodiscard]] Status validate_verify_request(std::span<const StatePredicate> predicates,
                                             std::uint32_t timeout_ms,
                                             std::uint8_t stable_samples);

// ---------------------------------------------------------------- results

struct WindowFact {
  static constexpr std::string_view tag = "window";
  bool exists = false;
  std::optional<DesktopBounds> bounds;

  friend bool operator==(const WindowFact&, const WindowFact&) = default;
  static constexpr auto keys =
      json::keys(json::required("exists", &WindowFact::exists),
                 json::nullable("bounds", &WindowFact::bounds, json::Emit::omit_when_absent));
};

// The details describe one element: the only match, or the first match that
// is not secure when a secure one matched; absent when none was compared.
struct ElementFact {
  static constexpr std::string_view tag = "element";
  std::uint16_t matches{};  // capped at 65535
  std::optional<std::uint32_t> element_index;
  std::optional<std::string> role;
  std::optional<std::string> label;
  std::optional<std::string> value;
  std::optional<bool> enabled;
  std::optional<bool> selected;

  friend bool operator==(const ElementFact&, const ElementFact&) = default;
  static constexpr auto keys = json::keys(
      json::required("matches", &ElementFact::matches),
      json::nullable("element_index", &ElementFact::element_index, json::Emit::omit_when_absent),
      json::nullable("role", &ElementFact::role, json::Emit::omit_when_absent),
      json::nullable("label", &ElementFact::label, json::Emit::omit_when_absent),
      json::nullable("value", &ElementFact::value, json::Emit::omit_when_absent),
      json::nullable("enabled", &ElementFact::enabled, json::Emit::omit_when_absent),
      json::nullable("selected", &ElementFact::selected, json::Emit::omit_when_absent));
};

using VerificationObservedFact = std::variant<WindowFact, ElementFact>;

}  // namespace kelto::computer_use::verification

template <>
inline constexpr std::string_view
    kelto::json::tag_key<kelto::computer_use::verification::VerificationObservedFact> = "kind";

namespace kelto::computer_use::verification {

struct PredicateOutcome {
  std::uint8_t index{};
  VerificationStatus status{};
  std::optional<VerificationUnknownReason> unknown_reason;
  std::optional<VerificationObservedFact> observed;

  friend bool operator==(const PredicateOutcome&, const PredicateOutcome&) = default;
  static constexpr auto keys = json::keys(
      json::required("index", &PredicateOutcome::index),
      json::required("status", &PredicateOutcome::status),
      json::nullable("unknown_reason", &PredicateOutcome::unknown_reason,
                     json::Emit::omit_when_absent),
      json::nullable("observed", &PredicateOutcome::observed, json::Emit::omit_when_absent));
};

// Unsatisfied beats unknown, unknown beats satisfied; no outcome at all is
// satisfied (there is nothing that failed).
[[nodiscard]] VerificationStatus aggregate_status(std::span<const PredicateOutcome> outcomes) noexcept;

inline constexpr std::uint32_t kMaxVerifyElapsedMs = 11000;

struct VerifyStateResult {
  VerificationStatus status{};
  bool stable = false;
  std::uint32_t elapsed_ms{};
  std::uint32_t samples{};
  std::vector<PredicateOutcome> predicates;

  // Whether the result may be answered for a request of
  // `request_predicate_count` predicates; first failure wins:
  // "computer_provider_response_invalid".
  [[nodiscard]] Status validate(std::size_t request_predicate_count) const;

  friend bool operator==(const VerifyStateResult&, const VerifyStateResult&) = default;
  static constexpr auto keys =
      json::keys(json::required("status", &VerifyStateResult::status),
                 json::required("stable", &VerifyStateResult::stable),
                 json::required("elapsed_ms", &VerifyStateResult::elapsed_ms),
                 json::required("samples", &VerifyStateResult::samples),
                 json::required("predicates", &VerifyStateResult::predicates));
};

}  // namespace kelto::computer_use::verification

namespace kelto::computer_use {
using verification::StatePredicate;
}  // namespace kelto::computer_use

