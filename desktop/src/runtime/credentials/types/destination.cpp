#include "runtime/credentials/types/destination.hpp"

#include "kelto_platform/url.hpp"
#include "runtime/credentials/types/identifiers.hpp"

namespace kelto::credentials {

namespace {

Status refused() { return fail("credential_destination_invalid"); }

bool canonical(std::string_view origin) {
  auto canonical = url::canonical_origin(origin);
  return canonical && *canonical == origin;
}

bool in_app_profile(std::string_view profile) {
  return profile.starts_with(kInAppProfilePrefix) && valid_reference(profile.substr(kInAppProfilePrefix.size()));
}

Status check(const GoogleDestination& d) {
  if (d.adapter_revision != 1 || !in_app_profile(d.browser_profile)) return refused();
  return ok();
}

Status check(const WebsiteDestination& d) {
  if (!canonical(d.origin) || !valid_reference(d.browser_profile) || !valid_reference(d.flow_signature)) {
    return refused();
  }
  const std::string_view path = d.receiver_path;
  if (!path.starts_with('/') || path.size() > kMaxReceiverPathBytes || path.find_first_of("?#") != path.npos ||
      unsafe_credential_presentation(path)) {
    return refused();
  }
  return ok();
}

Status check(const ImportedWebsiteDestination& d) {
  if (!canonical(d.origin) || !in_app_profile(d.browser_profile)) return refused();
  return ok();
}

Status check(const NativeAppDestination& d) {
  const std::string_view identity = d.canonical_identity;
  if (identity.size() > kMaxReferenceBytes || !identity.starts_with(kNativeIdentityPrefix) ||
      padded_with_white_space(identity) || unsafe_credential_presentation(identity)) {
    return refused();
  }
  if (!valid_reference(d.flow_signature)) return refused();
  if (d.service_identity && !valid_reference(*d.service_identity)) return refused();
  return ok();
}

}  // namespace

Status Destination::validate() const {
  return std::visit([](const auto& d) { return check(d); }, kind);
}

std::string_view Destination::label() const noexcept {
  struct Label {
    std::string_view operator()(const GoogleDestination&) const noexcept { return kGoogleSignInOrigin; }
    std::string_view operator()(const WebsiteDestination& d) const noexcept { return d.origin; }
    std::string_view operator()(const ImportedWebsiteDestination& d) const noexcept { return d.origin; }
    std::string_view operator()(const NativeAppDestination& d) const noexcept { return d.canonical_identity; }
  };
  return std::visit(Label{}, kind);
}

std::string_view Destination::kind_name() const noexcept {
  return std::visit([](const auto& d) { return std::remove_cvref_t<decltype(d)>::tag; }, kind);
}

Result<std::string> canonical_origin(std::string_view text) {
  auto origin = url::canonical_origin(text);
  if (!origin) return fail("credential_destination_invalid");
  return origin;
}

json::Value DestinationSummary::to_value() const {
  json::Value out = json::Object{};
  out.push("canChangePassword", can_change_password);
  out.push("canSignIn", can_sign_in);
  out.push("destinationRef", destination_ref);
  out.push("kind", kind);
  out.push("label", label);
  return out;
}

}  // namespace kelto::credentials
