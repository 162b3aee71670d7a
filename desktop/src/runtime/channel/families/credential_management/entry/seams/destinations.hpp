#pragma once

// Where saved logins are used, by surface (in-app browser, Chrome, native
// applications): the destination lists, the accounts eligible for a
// destination, and enrollment and rebind by destination kind. Another part
// of the credential store provides it; until then every operation answers
// "credential_owner_unavailable".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"
#include "runtime/credentials/types/destination.hpp"
#include "runtime/credentials/types/owner.hpp"
#include "runtime/credentials/types/record.hpp"

namespace kelto::runtime_control {
class BrowserProcessManager;
}

namespace kelto::runtime_control::management {

class DestinationSurfaces {
 public:
  static constexpr std::string_view kUnavailable = "credential_owner_unavailable";
  virtual ~DestinationSurfaces() = default;

  using Owner = credentials::CredentialOwner;
  using Destinations = Result<std::vector<credentials::DestinationSummary>>;
  using AccountList = Result<std::vector<credentials::AccountSummary>>;

  // ---- the destinations a chat can sign in to, by surface
  [[nodiscard]] virtual Destinations list_browser_destinations(const Owner& owner, std::string_view chat_id,
                                                               BrowserProcessManager& browser) = 0;
  [[nodiscard]] virtual Destinations list_chrome_destinations(const Owner& owner, std::string_view chat_id) = 0;
  [[nodiscard]] virtual Destinations list_native_destinations(const Owner& owner, std::string_view chat_id) = 0;

  // ---- the owner's accounts eligible for one listed destination
  //
  // The in-app browser's goes through the browser manager: the broker's own
  // listing needs the tab's browser context, which only that side can give.
  [[nodiscard]] virtual AccountList eligible_browser_accounts(const Owner& owner, std::string_view chat_id,
                                                              std::string_view destination_ref,
                                                              BrowserProcessManager& browser) = 0;
  [[nodiscard]] virtual AccountList eligible_chrome_accounts(const Owner& owner, std::string_view chat_id,
                                                             std::string_view destination_ref) = 0;
  [[nodiscard]] virtual AccountList eligible_native_accounts(const Owner& owner, std::string_view chat_id,
                                                             std::string_view destination_ref) = 0;

  // ---- which surface a listed destination belongs to
  [[nodiscard]] virtual bool is_native_destination(const Owner& owner, std::string_view destination_ref) = 0;
  [[nodiscard]] virtual bool has_chrome_destination(std::string_view destination_ref) = 0;

  // ---- enrollment of a new login; the ticket's handle
  [[nodiscard]] virtual Result<std::string> prepare_native_enrollment(const Owner& owner,
                                                                      std::string_view destination_ref,
                                                                      std::string_view account_label) = 0;
  [[nodiscard]] virtual Result<std::string> prepare_chrome_enrollment(const Owner& owner,
                                                                      std::string_view destination_ref,
                                                                      std::string_view account_label) = 0;
  [[nodiscard]] virtual Result<std::string> prepare_browser_enrollment(const Owner& owner,
                                                                       std::string_view destination_ref,
                                                                       std::string_view account_label,
                                                                       BrowserProcessManager& browser) = 0;

  // ---- moving a saved login to another destination; the ticket's handle
  [[nodiscard]] virtual Result<std::string> prepare_native_rebind(const Owner& owner, std::string_view account_ref,
                                                                  std::uint64_t expected_version,
                                                                  std::string_view destination_ref) = 0;
  [[nodiscard]] virtual Result<std::string> prepare_chrome_rebind(const Owner& owner, std::string_view account_ref,
                                                                  std::uint64_t expected_version,
                                                                  std::string_view destination_ref) = 0;
  [[nodiscard]] virtual Result<std::string> prepare_browser_rebind(const Owner& owner, std::string_view account_ref,
                                                                   std::uint64_t expected_version,
                                                                   std::string_view destination_ref,
                                                                   BrowserProcessManager& browser) = 0;
};

}  // namespace kelto::runtime_control::management

namespace kelto {

// No surface is known: nothing is listed, no destination is classified as
// native or Chrome, and every preparation is refused.
template <>
class Unavailable<runtime_control::management::DestinationSurfaces> final
    : public runtime_control::management::DestinationSurfaces {
 public:
  Destinations list_browser_destinations(const Owner&, std::string_view, runtime_control::BrowserProcessManager&) override {
    return refusal<DestinationSurfaces>();
  }
  Destinations list_chrome_destinations(const Owner&, std::string_view) override { return refusal<DestinationSurfaces>(); }
  Destinations list_native_destinations(const Owner&, std::string_view) override { return refusal<DestinationSurfaces>(); }
  AccountList eligible_browser_accounts(const Owner&, std::string_view, std::string_view,
                                        runtime_control::BrowserProcessManager&) override {
    return refusal<DestinationSurfaces>();
  }
  AccountList eligible_chrome_accounts(const Owner&, std::string_view, std::string_view) override {
    return refusal<DestinationSurfaces>();
  }
  AccountList eligible_native_accounts(const Owner&, std::string_view, std::string_view) override {
    return refusal<DestinationSurfaces>();
  }
  bool is_native_destination(const Owner&, std::string_view) override {
    return static_cast<bool>(refusal<DestinationSurfaces>());
  }
  bool has_chrome_destination(std::string_view) override { return static_cast<bool>(refusal<DestinationSurfaces>()); }
  Result<std::string> prepare_native_enrollment(const Owner&, std::string_view, std::string_view) override {
    return refusal<DestinationSurfaces>();
  }
  Result<std::string> prepare_chrome_enrollment(const Owner&, std::string_view, std::string_view) override {
    return refusal<DestinationSurfaces>();
  }
  Result<std::string> prepare_browser_enrollment(const Owner&, std::string_view, std::string_view,
                                                 runtime_control::BrowserProcessManager&) override {
    return refusal<DestinationSurfaces>();
  }
  Result<std::string> prepare_native_rebind(const Owner&, std::string_view, std::uint64_t, std::string_view) override {
    return refusal<DestinationSurfaces>();
  }
  Result<std::string> prepare_chrome_rebind(const Owner&, std::string_view, std::uint64_t, std::string_view) override {
    return refusal<DestinationSurfaces>();
  }
  Result<std::string> prepare_browser_rebind(const Owner&, std::string_view, std::uint64_t, std::string_view,
                                             runtime_control::BrowserProcessManager&) override {
    return refusal<DestinationSurfaces>();
  }
};

}  // namespace kelto
