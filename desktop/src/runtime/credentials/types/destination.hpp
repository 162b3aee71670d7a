#pragma once

// Where a saved login is used. Reading checks only shapes and types;
// `validate` applies the rules, and a validated destination's label is
// always safe to show.
//
// Reason code: "credential_destination_invalid".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::credentials {

// A Google account sign-in in the in-app browser of an agent profile.
struct GoogleDestination {
  static constexpr std::string_view tag = "google";
  std::string browser_profile;  // "in_app:" + reference
  std::uint8_t adapter_revision = 0;

  friend bool operator==(const GoogleDestination&, const GoogleDestination&) = default;
  static constexpr auto keys = json::keys(json::required("browser_profile", &GoogleDestination::browser_profile),
                                          json::required("adapter_revision", &GoogleDestination::adapter_revision));
};

struct WebsiteDestination {
  static constexpr std::string_view tag = "website";
  std::string origin;  // canonical: "https://" + host [+ ":" + port]
  std::string browser_profile;
  std::string flow_signature;
  std::string receiver_path;  // absolute path of the page the login is entered on

  friend bool operator==(const WebsiteDestination&, const WebsiteDestination&) = default;
  static constexpr auto keys = json::keys(json::required("origin", &WebsiteDestination::origin),
                                          json::required("browser_profile", &WebsiteDestination::browser_profile),
                                          json::required("flow_signature", &WebsiteDestination::flow_signature),
                                          json::required("receiver_path", &WebsiteDestination::receiver_path));
};

// A website login brought in by password import, not yet bound to a flow.
struct ImportedWebsiteDestination {
  static constexpr std::string_view tag = "imported_website";
  std::string origin;
  std::string browser_profile;  // "in_app:" + reference

  friend bool operator==(const ImportedWebsiteDestination&, const ImportedWebsiteDestination&) = default;
  static constexpr auto keys =
      json::keys(json::required("origin", &ImportedWebsiteDestination::origin),
                 json::required("browser_profile", &ImportedWebsiteDestination::browser_profile));
};

// A native application. Stored records name it by its "macos:" identity on
// every platform, so the rule stays.
struct NativeAppDestination {
  static constexpr std::string_view tag = "native_app";
  std::string canonical_identity;
  std::optional<std::string> service_identity;
  std::string flow_signature;

  friend bool operator==(const NativeAppDestination&, const NativeAppDestination&) = default;
  static constexpr auto keys =
      json::keys(json::required("canonical_identity", &NativeAppDestination::canonical_identity),
                 json::nullable("service_identity", &NativeAppDestination::service_identity),
                 json::required("flow_signature", &NativeAppDestination::flow_signature));
};

using DestinationKinds =
    std::variant<GoogleDestination, WebsiteDestination, ImportedWebsiteDestination, NativeAppDestination>;

}  // namespace kelto::credentials

template <>
inline constexpr std::string_view kelto::json::tag_key<kelto::credentials::DestinationKinds> = "kind";

namespace kelto::credentials {

inline constexpr std::string_view kInAppProfilePrefix = "in_app:";
inline constexpr std::string_view kNativeIdentityPrefix = "macos:";
// What google destinations show: the origin of Google's account sign-in page.
inline constexpr std::string_view kGoogleSignInOrigin = "https://accounts.google.com";
inline constexpr std::size_t kMaxReceiverPathBytes = 4096;

// Its JSON form is one object: "kind" (anywhere when read, first when
// written), then the kind's members.
struct Destination {
  DestinationKinds kind;

  friend bool operator==(const Destination&, const Destination&) = default;

  [[nodiscard]] Status validate() const;
  // The website origin, the native identity, or the Google sign-in origin.
  [[nodiscard]] std::string_view label() const noexcept;
  [[nodiscard]] std::string_view kind_name() const noexcept;

  template <class K>
  [[nodiscard]] const K* as() const noexcept {
    return std::get_if<K>(&kind);
  }

  static Status read_json(json::Value& v, Destination& out) { return json::Codec<DestinationKinds>::read(v, out.kind); }
  void write_json(std::string& out) const { json::Codec<DestinationKinds>::write(out, kind); }
};

// `url::canonical_origin` under this module's reason code.
[[nodiscard]] Result<std::string> canonical_origin(std::string_view text);

// A destination as listings show it; `destination_ref` is a fresh identifier
// drawn by the listing, under which the destination can then be chosen.
struct DestinationSummary {
  std::string destination_ref;
  std::string label;
  std::string kind;
  bool can_sign_in = false;
  bool can_change_password = false;

  // An object value, so its text lists the keys sorted.
  [[nodiscard]] json::Value to_value() const;
};

}  // namespace kelto::credentials
