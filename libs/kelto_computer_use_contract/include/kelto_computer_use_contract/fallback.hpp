#pragma once

// The authority under which a fallback press may press one ordinary control
// of the desktop app itself, which is otherwise protected: short-lived,
// issued for one run, action and control.

#include <cstdint>
#include <string>
#include <string_view>

#include "kelto_computer_use_contract/binding.hpp"
#include "kelto_computer_use_contract/record_forms.hpp"
#include "kelto_core/result.hpp"

namespace kelto::computer_use {

inline constexpr std::string_view kFallbackAuthorityVersion = "kelto_ui_fallback_authority_v1";
inline constexpr std::string_view kFallbackSourceOperation = "functions.kelto_control";
// The one control a fallback press may press, and its label.
inline constexpr std::string_view kFallbackTargetId = "kelto.safe.press.open-chats";
inline constexpr std::string_view kFallbackTargetLabel = "Chats";
// The longest validity window of an authority.
inline constexpr std::uint64_t kFallbackAuthorityLifetimeMs = 60'000;

// Carried and fingerprinted; no check depends on which it is.
enum class KeltoFallbackAuthorityStatus : std::uint8_t { unavailable, insufficient };

struct KeltoFallbackAuthority {
  std::string authority_version;
  std::string source_operation;
  KeltoFallbackAuthorityStatus source_status{};
  std::uint64_t source_generation{};
  std::string source_call_id;
  std::string profile_id;
  std::string chat_id;
  std::string run_id;
  std::string action_id;
  std::string target_id;
  std::string target_label;
  std::uint64_t issued_at_unix_ms{};
  std::uint64_t expires_at_unix_ms{};  // exclusive
  static constexpr auto positional = json::Positional::exact_length;
  static constexpr auto keys =
      json::keys(json::required("authority_version", &KeltoFallbackAuthority::authority_version),
                 json::required("source_operation", &KeltoFallbackAuthority::source_operation),
                 json::required("source_status", &KeltoFallbackAuthority::source_status),
                 json::required("source_generation", &KeltoFallbackAuthority::source_generation),
                 json::required("source_call_id", &KeltoFallbackAuthority::source_call_id),
                 json::required("profile_id", &KeltoFallbackAuthority::profile_id),
                 json::required("chat_id", &KeltoFallbackAuthority::chat_id),
                 json::required("run_id", &KeltoFallbackAuthority::run_id),
                 json::required("action_id", &KeltoFallbackAuthority::action_id),
                 json::required("target_id", &KeltoFallbackAuthority::target_id),
                 json::required("target_label", &KeltoFallbackAuthority::target_label),
                 json::required("issued_at_unix_ms", &KeltoFallbackAuthority::issued_at_unix_ms),
                 json::required("expires_at_unix_ms", &KeltoFallbackAuthority::expires_at_unix_ms));
  friend bool operator==(const KeltoFallbackAuthority&, const KeltoFallbackAuthority&) = default;
};

// What of the press request the authority must match.
struct FallbackPressSubject {
  std::uint64_t source_generation{};
  const ComputerScope* scope = nullptr;
  std::string_view target_id;
  std::string_view target_label;
};

// The authority's own checks, after the request's: its identifiers
// admissible (256 bytes, "computer_request_invalid"; the label 240 bytes,
// "computer_target_invalid"), its version and issuing operation the admitted
// ones, issued for this request's generation, run, action and control, and a
// validity window from a non-zero issue time of at most 60 000 ms
// ("computer_request_invalid").
[[nodiscard]] Status validate_fallback_authority(const KeltoFallbackAuthority& authority,
                                                 const FallbackPressSubject& subject);

}  // namespace kelto::computer_use

template <>
inline constexpr auto kelto::json::enum_names<kelto::computer_use::KeltoFallbackAuthorityStatus> =
    std::array{"unavailable", "insufficient"};
