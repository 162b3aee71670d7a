#pragma once

// The fine diagnoses of the computer-use helper's checks: which check failed
// where a reason code only says what class of failure a request met. The same
// names travel in responses, in the helper's results and live events, and in
// the live-preview diagnostics, so one table serves every reader and writer.

#include <array>
#include <cstdint>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

// The one table, in declaration order: the order is part of the contract (a
// focus-resolution diagnosis accepts only the tail from focus_deadline on).
#define KELTO_COMPUTER_DIAGNOSTIC_CODES(X) \
  X(app_identity_changed) \
  X(window_identity_changed) \
  X(screenshot_manager_timeout) \
  X(shareable_content_timeout) \
  X(fallback_capture_timeout) \
  X(capture_stream_timeout) \
  X(accessibility_projection_activation_write_failed) \
  X(accessibility_projection_activation_readback_failed) \
  X(accessibility_projection_identity_changed) \
  X(accessibility_projection_restoration_failed) \
  X(accessibility_window_binding_changed) \
  X(capture_window_binding_changed) \
  X(ambiguous_window_match) \
  X(window_observation_missing) \
  X(window_auxiliary_role_changed) \
  X(window_title_changed) \
  X(window_ax_frame_unavailable) \
  X(window_cg_frame_unavailable) \
  X(window_ax_frame_changed) \
  X(window_cg_frame_changed) \
  X(window_not_focused) \
  X(window_bounds_changed) \
  X(window_set_changed) \
  X(foreground_app_changed) \
  X(activation_failed) \
  X(coordinate_occluded) \
  X(coordinate_same_app_cover) \
  X(coordinate_other_app_cover) \
  X(coordinate_display_unresolved) \
  X(coordinate_host_app_cover) \
  X(coordinate_other_app_normal_cover) \
  X(coordinate_other_app_elevated_cover) \
  X(coordinate_backing_owner_unverified) \
  X(coordinate_backing_publisher_mismatch) \
  X(coordinate_backing_identifier_mismatch) \
  X(coordinate_backing_budget_exhausted) \
  X(coordinate_backing_ax_timeout_unavailable) \
  X(coordinate_backing_hit_unavailable) \
  X(coordinate_backing_hit_other_process) \
  X(coordinate_backing_selected_window_unavailable) \
  X(coordinate_backing_self_relation_unavailable) \
  X(coordinate_backing_top_level_unavailable) \
  X(coordinate_backing_top_level_changed) \
  X(coordinate_backing_window_relation_unavailable) \
  X(coordinate_backing_window_relation_changed) \
  X(coordinate_backing_auxiliary_parent_unavailable) \
  X(coordinate_backing_auxiliary_parent_changed) \
  X(coordinate_surface_unresolved) \
  X(coordinate_outside_window) \
  X(coordinate_pixels_changed) \
  X(secure_context_present) \
  X(input_changed) \
  X(focus_busy) \
  X(semantic_action_unavailable) \
  X(semantic_action_unsupported) \
  X(semantic_action_incomplete) \
  X(semantic_action_invalid_element) \
  X(semantic_action_not_implemented) \
  X(keyboard_focus_changed) \
  X(element_identity_changed) \
  X(window_security_classification_incomplete) \
  X(projection_security_classification_incomplete) \
  X(projection_security_classification_changed) \
  X(projection_children_invalid) \
  X(secure_scan_window_coverage_incomplete) \
  X(secure_scan_depth_limit) \
  X(secure_scan_cycle) \
  X(secure_scan_node_limit) \
  X(secure_scan_deadline) \
  X(secure_scan_pid_mismatch) \
  X(secure_scan_attribute_invalid) \
  X(secure_scan_children_invalid) \
  X(secure_mask_invalid) \
  X(capture_geometry_invalid) \
  X(capture_composition_failed) \
  X(coordinate_digest_invalid) \
  X(frame_encoding_failed) \
  X(frame_storage_invalid) \
  X(auxiliary_window_discovery_incomplete) \
  X(frame_artifact_invalid) \
  X(focus_deadline) \
  X(focus_owner_unavailable) \
  X(focus_owner_pid_mismatch) \
  X(focus_owner_not_focused) \
  X(focus_owner_classification_incomplete) \
  X(focus_owner_secure) \
  X(focus_projection_missing) \
  X(focus_projection_invalid) \
  X(focus_window_scope_conflict) \
  X(focus_projection_secure) \
  X(focus_owner_not_in_focused_projection) \
  X(focus_alias_disabled) \
  X(focus_alias_identity_conflict) \
  X(focus_alias_projection_conflict) \
  X(focus_ancestor_node_limit) \
  X(focus_ancestor_cycle) \
  X(focus_ancestor_pid_mismatch) \
  X(focus_ancestor_classification_incomplete) \
  X(focus_ancestor_secure) \
  X(focus_ancestor_parent_unavailable) \
  X(focus_ancestor_parent_pid_mismatch) \
  X(focus_ancestor_children_invalid) \
  X(focus_ancestor_children_count_unsupported) \
  X(focus_ancestor_children_count_no_value) \
  X(focus_ancestor_children_count_empty) \
  X(focus_ancestor_children_range_unsupported) \
  X(focus_ancestor_children_range_no_value) \
  X(focus_ancestor_children_range_empty) \
  X(focus_window_children_count_unsupported) \
  X(focus_window_children_count_no_value) \
  X(focus_window_children_count_empty) \
  X(focus_window_children_range_unsupported) \
  X(focus_window_children_range_no_value) \
  X(focus_window_children_range_empty) \
  X(focus_window_not_reciprocal) \
  X(focus_ancestor_children_truncated) \
  X(focus_ancestor_not_reciprocal) \
  X(focus_ancestor_depth_limit) \
  X(focus_container_not_ancestor) \
  X(focus_container_unsafe) \
  X(focus_container_changed) \
  X(focus_owner_identity_changed) \
  X(focus_final_owner_unavailable) \
  X(focus_owner_changed) \
  X(focus_final_owner_pid_mismatch) \
  X(focus_final_owner_not_focused) \
  X(focus_final_classification_incomplete) \
  X(focus_classification_changed) \
  X(app_launch_callback_timeout) \
  X(app_launch_callback_failed) \
  X(app_launch_identity_unverified) \
  X(app_launch_process_identity_unverified) \
  X(app_launch_instance_unverified) \
  X(app_launch_process_changed) \
  X(window_continuation_pixels_changed) \
  X(selected_observation_unavailable) \
  X(selected_target_rebind_failed)

namespace kelto::computer_use {

enum class ComputerDiagnosticCode : std::uint8_t {
#define KELTO_CU_ENUMERATOR(name) name,
  KELTO_COMPUTER_DIAGNOSTIC_CODES(KELTO_CU_ENUMERATOR)
#undef KELTO_CU_ENUMERATOR
};

inline constexpr std::size_t kDiagnosticCodeCount = 137;

// The name as written: the snake_case text of the table.
[[nodiscard]] std::string_view diagnostic_name(ComputerDiagnosticCode code) noexcept;

// The code written as a JSON value (the live-preview diagnostics' tree form).
[[nodiscard]] json::Value diagnostic_value(ComputerDiagnosticCode code);

// A code from an already parsed value: the exact name as a string, or an
// object whose only key is the name and whose value is null. An unknown name
// is "json_unknown_variant" (never mapped to a nearby one); any other value
// "json_type_invalid".
[[nodiscard]] Result<ComputerDiagnosticCode> read_diagnostic(const json::Value& value);

// The same from JSON text (a live event's optional diagnosis).
[[nodiscard]] Result<ComputerDiagnosticCode> read_diagnostic_text(std::string_view text);

// Whether a focus-resolution diagnosis may carry the code: only the focus
// resolution steps and what follows them in the table.
[[nodiscard]] bool is_focus_resolution_diagnosis(ComputerDiagnosticCode code) noexcept;

}  // namespace kelto::computer_use

namespace kelto::json {
template <>
inline constexpr auto enum_names<computer_use::ComputerDiagnosticCode> = std::array<std::string_view, 137>{
#define KELTO_CU_NAME(name) #name,
    KELTO_COMPUTER_DIAGNOSTIC_CODES(KELTO_CU_NAME)
#undef KELTO_CU_NAME
};
}  // namespace kelto::json
