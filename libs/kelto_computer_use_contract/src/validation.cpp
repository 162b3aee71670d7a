#include "kelto_computer_use_contract/validation.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "kelto_computer_use_contract/canonical.hpp"
#include "kelto_computer_use_contract/chords.hpp"
#include "kelto_computer_use_contract/fingerprint.hpp"
#include "kelto_computer_use_contract/launch_url.hpp"
#include "kelto_core/utf8.hpp"

namespace kelto::computer_use {

namespace {

constexpr std::size_t kIdentifierLimit = 256;
constexpr std::size_t kQueryLimit = 160;
constexpr std::size_t kRoleLimit = 128;
constexpr std::uint64_t kScreenshotEdge = 2048;
constexpr std::uint32_t kWindowIndexLimit = 32;

// Ranked as a chord writes them; anything else sorts after, as received.
constexpr std::array<std::string_view, 4> kModifierRank = {"control", "option", "shift", "command"};

Status request_invalid() { return fail("computer_request_invalid"); }
Status scope_invalid() { return fail("computer_scope_invalid"); }
Status target_invalid() { return fail("computer_target_invalid"); }
Status intent_invalid() { return fail("computer_safety_intent_invalid"); }

Status printable(std::string_view text, std::size_t limit) {
  return validate_bounded_printable(text, limit) ? request_invalid() : ok();
}

Status observing(const ComputerScope& scope) { return scope.action_id ? scope_invalid() : ok(); }
Status acting(const ComputerScope& scope) { return scope.action_id ? ok() : scope_invalid(); }

// A point of the screenshot space: 2048 itself is inside.
Status inside(const ScreenshotPoint& point) {
  if (point.x > kScreenshotEdge || point.y > kScreenshotEdge) return target_invalid();
  return ok();
}

Status inside(const ClickTarget& target) {
  if (const auto* point = std::get_if<ScreenshotPoint>(&target)) return inside(*point);
  return ok();
}

Status inside(const DragTarget& target) {
  KELTO_TRY_STATUS(inside(target.start));
  return inside(target.end);
}

// Sums in 64 bits: no 32-bit origin and extent can wrap under the edge.
bool region_fits(std::uint64_t x, std::uint64_t y, std::uint64_t width, std::uint64_t height) {
  return width != 0 && height != 0 && x + width <= kScreenshotEdge && y + height <= kScreenshotEdge;
}

Status in_range(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low || value > high ? request_invalid() : ok();
}

Status routine_only(const SafetyIntent& intent) {
  if (intent.risk_category != RiskCategory::routine || intent.recipient || intent.data_description ||
      intent.amount_limit) {
    return intent_invalid();
  }
  return ok();
}

Status text_rule(std::string_view text) { return validate_text(text) ? ok() : request_invalid(); }

template <class T>
bool has_duplicates(const std::vector<T>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = i + 1; j < items.size(); ++j) {
      if (items[i] == items[j]) return true;
    }
  }
  return false;
}

Status observation_app(const ComputerScope& scope, const std::string& app,
                       const std::optional<AppAuthorizationReceipt>& receipt) {
  KELTO_TRY_STATUS(observing(scope));
  KELTO_TRY_STATUS(printable(app, kIdentifierLimit));
  return validate_optional_app_authorization_receipt(receipt);
}

// The selection of a zoom or a verification: the window only, no semantic
// scope.
Status plain_window(const WindowSelection& selection) {
  KELTO_TRY_STATUS(validate(selection));
  return selection.semantic_scope ? request_invalid() : ok();
}

// ------------------------------------------------------------ per operation

Status check(const ListApps& op) { return observing(op.scope); }

Status check(const FindApps& op) {
  KELTO_TRY_STATUS(observing(op.scope));
  return printable(op.query, kQueryLimit);
}

Status check(const OpenApp& op) {
  KELTO_TRY_STATUS(acting(op.scope));
  KELTO_TRY_STATUS(printable(op.app, kIdentifierLimit));
  KELTO_TRY_STATUS(validate_optional_app_authorization_receipt(op.app_authorization_receipt));
  KELTO_TRY_STATUS(launch::validate_app_launch_urls(op.urls));
  if (op.source_ref || !op.urls.empty()) {
    // Documents or URLs: always an intent, and a source only with its check.
    if (!op.safety_intent) return request_invalid();
    if (op.source_ref.has_value() != op.checked_file_source.has_value()) return request_invalid();
  } else {
    // A plain launch: an intent exactly for a further instance, which alone
    // may come confirmed.
    if (op.safety_intent.has_value() != op.additional_instance) return request_invalid();
    if (!op.additional_instance && op.confirmation_receipt) return request_invalid();
    if (op.checked_file_source) return request_invalid();
  }
  if (op.safety_intent) KELTO_TRY_STATUS(validate_intent(*op.safety_intent));
  KELTO_TRY_STATUS(validate_optional_confirmation_receipt(op.confirmation_receipt));
  if (op.source_ref && op.checked_file_source) {
    return validate_file_source(*op.source_ref, *op.checked_file_source, op.scope.profile_id, op.scope.chat_id);
  }
  return ok();
}

Status check(const GetAppState& op) {
  KELTO_TRY_STATUS(observation_app(op.scope, op.app, op.app_authorization_receipt));
  return op.window_selection ? validate(*op.window_selection) : ok();
}

Status check(const ListAppWindows& op) { return observation_app(op.scope, op.app, op.app_authorization_receipt); }

Status check(const RecoverWindow& op) {
  KELTO_TRY_STATUS(acting(op.scope));
  KELTO_TRY_STATUS(printable(op.app, kIdentifierLimit));
  if (op.window_catalog_generation == 0 || op.window_index >= kWindowIndexLimit) return request_invalid();
  KELTO_TRY_STATUS(validate_intent(op.safety_intent));
  KELTO_TRY_STATUS(routine_only(op.safety_intent));
  KELTO_TRY_STATUS(validate_optional_app_authorization_receipt(op.app_authorization_receipt));
  return validate_optional_confirmation_receipt(op.confirmation_receipt);
}

Status check(const GetDesktopState& op) {
  KELTO_TRY_STATUS(observing(op.scope));
  return in_range(op.max_longest_edge, 1, kScreenshotEdge);
}

Status check(const Zoom& op) {
  KELTO_TRY_STATUS(observation_app(op.scope, op.app, op.app_authorization_receipt));
  KELTO_TRY_STATUS(plain_window(op.window_selection));
  const auto& r = op.region;
  if (!region_fits(r.x, r.y, r.width, r.height)) return target_invalid();
  return in_range(op.max_longest_edge, 1, kScreenshotEdge);
}

Status check(const VerifyState& op) {
  KELTO_TRY_STATUS(observation_app(op.scope, op.app, op.app_authorization_receipt));
  KELTO_TRY_STATUS(plain_window(op.window_selection));
  return verification::validate_verify_request(op.predicates, op.timeout_ms, op.stable_samples);
}

Status check(const Wait& op) {
  KELTO_TRY_STATUS(observation_app(op.scope, op.app, op.app_authorization_receipt));
  return in_range(op.duration_ms, 100, 5000);
}

Status check(const ClipboardRead& op) {
  KELTO_TRY_STATUS(acting(op.scope));
  return validate_optional_confirmation_receipt(op.confirmation_receipt);
}

Status check(const ClipboardWrite& op) {
  KELTO_TRY_STATUS(acting(op.scope));
  KELTO_TRY_STATUS(validate_intent(op.safety_intent));
  KELTO_TRY_STATUS(validate_optional_confirmation_receipt(op.confirmation_receipt));
  if (op.content_type == ClipboardWriteContentType::text) {
    if (!op.text || op.source_ref || op.checked_file_source) return request_invalid();
    return ok();
  }
  if (!op.source_ref || !op.checked_file_source || op.text) return request_invalid();
  return validate_file_source(*op.source_ref, *op.checked_file_source, op.scope.profile_id, op.scope.chat_id);
}

Status check(const Click& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  if (op.click_count != 1 && op.click_count != 2) return request_invalid();
  KELTO_TRY_STATUS(validate_pointer_modifiers(op.modifiers));
  if (std::holds_alternative<SemanticTarget>(op.target)) {
    // An element is pressed, not clicked with keys held or twice.
    return op.modifiers.empty() && op.click_count == 1 ? ok() : request_invalid();
  }
  return inside(op.target);
}

Status check(const Focus& op) { return validate_binding(op.binding); }
Status check(const SubmitExistingLogin& op) { return validate_binding(op.binding); }
Status check(const PerformSecondaryAction& op) { return validate_binding(op.binding); }
Status check(const SelectText& op) { return validate_binding(op.binding); }

Status check(const Hover& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  return inside(op.target);
}

Status check(const ChooseFile& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  const auto& scope = op.binding.scope;
  return validate_file_source(op.source_ref, op.checked_file_source, scope.profile_id, scope.chat_id);
}

Status check(const KeltoFallbackPress& op) {
  KELTO_TRY_STATUS(acting(op.scope));
  if (op.source_generation == 0) return intent_invalid();
  KELTO_TRY_STATUS(routine_only(op.safety_intent));
  KELTO_TRY_STATUS(validate_intent(op.safety_intent));
  KELTO_TRY_STATUS(validate_optional_confirmation_receipt(op.confirmation_receipt));
  if (validate_bounded_printable(op.target_id, 128) || op.target_id != kFallbackTargetId ||
      validate_bounded_printable(op.target_label, 240) || op.target_label != kFallbackTargetLabel) {
    return target_invalid();
  }
  return validate_fallback_authority(
      op.kelto_fallback_authority,
      FallbackPressSubject{.source_generation = op.source_generation, .scope = &op.scope,
                           .target_id = op.target_id, .target_label = op.target_label});
}

Status check(const Scroll& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  KELTO_TRY_STATUS(inside(op.target));
  return in_range(op.amount, 1, 100);
}

Status check(const SetValue& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  return text_rule(op.value);
}

Status check(const PressKey& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  KELTO_TRY_STATUS(keyboard::canonicalize_keys(op.keys_pressed));
  return ok();
}

Status check(const TypeText& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  KELTO_TRY_STATUS(text_rule(op.text));
  if (op.typing_profile == TypingProfile::compatibility) {
    // Characters, not bytes: the compatible path types one at a time.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < op.text.size(); ++characters) {
      auto cp = utf8::decode(op.text, i);
      if (!cp) return request_invalid();
      i += cp->length;
    }
    if (characters > 64) return request_invalid();
  }
  return ok();
}

Status check(const Drag& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  KELTO_TRY_STATUS(inside(op.target));
  return validate_pointer_modifiers(op.modifiers);
}

Status check(const DesktopClick& op) {
  KELTO_TRY_STATUS(validate_desktop_binding(op.binding));
  KELTO_TRY_STATUS(inside(op.target));
  if (op.click_count != 1 && op.click_count != 2) return request_invalid();
  return validate_pointer_modifiers(op.modifiers);
}

Status check(const DesktopHover& op) {
  KELTO_TRY_STATUS(validate_desktop_binding(op.binding));
  return inside(op.target);
}

Status check(const DesktopScroll& op) {
  KELTO_TRY_STATUS(validate_desktop_binding(op.binding));
  KELTO_TRY_STATUS(inside(op.target));
  return in_range(op.amount, 1, 100);
}

Status check(const DesktopDrag& op) {
  KELTO_TRY_STATUS(validate_desktop_binding(op.binding));
  KELTO_TRY_STATUS(inside(op.target));
  return validate_pointer_modifiers(op.modifiers);
}

Status check(const ActivateWindow& op) { return validate_binding(op.binding); }
Status check(const MinimizeWindow& op) { return validate_binding(op.binding); }
Status check(const RestoreWindow& op) { return validate_binding(op.binding); }
Status check(const CloseWindow& op) { return validate_binding(op.binding); }
Status check(const QuitApp& op) { return validate_binding(op.binding); }
Status check(const ForceQuitApp& op) { return validate_binding(op.binding); }

Status check(const MoveWindow& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  KELTO_TRY_STATUS(in_range(op.x, -65536, 65536));
  return in_range(op.y, -65536, 65536);
}

Status check(const ResizeWindow& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  KELTO_TRY_STATUS(in_range(op.width, 1, 32768));
  return in_range(op.height, 1, 32768);
}

Status check(const InvokeMenu& op) {
  KELTO_TRY_STATUS(validate_binding(op.binding));
  if (op.path.empty() || op.path.size() > 16) return request_invalid();
  std::size_t total = 0;
  for (const auto& title : op.path) total += title.size();
  if (total > 4096) return request_invalid();
  for (const auto& title : op.path) KELTO_TRY_STATUS(printable(title, kIdentifierLimit));
  return ok();
}

void rank_modifiers(std::vector<std::string>& modifiers) {
  const auto rank = [](const std::string& name) {
    auto at = std::find(kModifierRank.begin(), kModifierRank.end(), name);
    return static_cast<std::size_t>(at - kModifierRank.begin());
  };
  std::stable_sort(modifiers.begin(), modifiers.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

}  // namespace

bool is_observation(OperationTag tag) noexcept {
  switch (tag) {
    case OperationTag::list_apps:
    case OperationTag::find_apps:
    case OperationTag::get_app_state:
    case OperationTag::list_app_windows:
    case OperationTag::get_desktop_state:
    case OperationTag::zoom:
    case OperationTag::verify_state:
    case OperationTag::wait: return true;
    default: return false;
  }
}

Status validate_pointer_modifiers(std::span<const std::string> modifiers) {
  if (modifiers.size() > 4) return request_invalid();
  for (std::size_t i = 0; i < modifiers.size(); ++i) {
    if (std::find(kModifierRank.begin(), kModifierRank.end(), modifiers[i]) == kModifierRank.end()) {
      return request_invalid();
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (modifiers[j] == modifiers[i]) return request_invalid();
    }
  }
  return ok();
}

Status validate(const WindowSelection& selection) {
  if (selection.state_generation == 0 || selection.window_index >= kWindowIndexLimit) return request_invalid();
  if (!selection.semantic_scope) return ok();
  const auto& s = *selection.semantic_scope;
  if (s.root_element_index && *s.root_element_index >= 500) return request_invalid();
  if (s.max_results == 0 || s.max_results > 500) return request_invalid();
  if (s.roles) {
    if (s.roles->empty() || s.roles->size() > 16 || has_duplicates(*s.roles)) return request_invalid();
    for (const auto& role : *s.roles) {
      KELTO_TRY_STATUS(printable(role, kRoleLimit));
      if (std::any_of(role.begin(), role.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        return request_invalid();
      }
    }
  }
  if (s.capabilities && (s.capabilities->empty() || s.capabilities->size() > 2 || has_duplicates(*s.capabilities))) {
    return request_invalid();
  }
  if (s.query) KELTO_TRY_STATUS(printable(*s.query, kQueryLimit));
  if (s.screenshot_region) {
    const auto& r = *s.screenshot_region;
    if (!region_fits(r.x, r.y, r.width, r.height)) return request_invalid();
    return ok();
  }
  // Without a region the scope must narrow the search some other way
  // (empty lists were refused above).
  if (!s.roles && !s.query && !s.capabilities && !s.root_element_index) return request_invalid();
  return ok();
}

Status validate(const ComputerRequest& request) {
  KELTO_TRY_STATUS(validate_scope(request.scope()));
  return std::visit([](const auto& op) { return check(op); }, request.operation);
}

Status validate(const ComputerEnvelope& envelope) {
  if (envelope.contract_version != kContractVersion) return fail("computer_contract_version_mismatch");
  if (validate_bounded_printable(envelope.request_id, kIdentifierLimit) ||
      validate_bounded_printable(envelope.session_id, kIdentifierLimit)) {
    return request_invalid();
  }
  if (validate_bounded_printable(envelope.capability.reveal(), kIdentifierLimit)) {
    return fail("computer_receipt_invalid");
  }
  KELTO_TRY_STATUS(validate(envelope.request));
  if (envelope.policy_verdict) return validate_for_request(*envelope.policy_verdict, envelope.request);
  return ok();
}

Status validate_for_request(const ComputerPolicyVerdict& verdict, const ComputerRequest& request) {
  VerdictSubject subject;
  subject.observation = is_observation(request.tag());
  subject.scope_action_id = &request.scope().action_id;
  // Only a binding and a window recovery declare an intent a verdict may
  // have pre-authorized.
  if (const auto* binding = request.binding()) {
    subject.intent_category = binding->safety_intent.risk_category;
  } else if (const auto* recover = std::get_if<RecoverWindow>(&request.operation)) {
    subject.intent_category = recover->safety_intent.risk_category;
  }
  return validate_verdict_for(verdict, subject, [&] { return expected_backend_action_id(request); });
}

Result<ComputerRequest> canonicalized(const ComputerRequest& request) {
  ComputerRequest copy = request.clone();
  Status status = std::visit(
      [](auto& op) -> Status {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, PressKey>) {
          op.keys_pressed = KELTO_TRY(keyboard::canonicalize_keys(op.keys_pressed));
        } else if constexpr (std::is_same_v<Op, Click> || std::is_same_v<Op, DesktopClick> ||
                             std::is_same_v<Op, Drag> || std::is_same_v<Op, DesktopDrag>) {
          rank_modifiers(op.modifiers);
        }
        return ok();
      },
      copy.operation);
  if (!status) return fail(std::move(status).error());
  return copy;
}

}  // namespace kelto::computer_use
