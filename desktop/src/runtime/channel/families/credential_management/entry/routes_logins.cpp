// Saved logins: the status overview, the accounts of a destination, the
// tickets of the enrollment, update, rebind and protected-action flows, and
// the lifecycle steps. The destination lists and everything chosen by
// surface go through the destination surfaces; the rest is the broker's.

#include <algorithm>
#include <iterator>
#include <tuple>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/channel/families/credential_management/entry/confirmation.hpp"
#include "runtime/channel/families/credential_management/entry/replies.hpp"
#include "runtime/channel/families/credential_management/entry/routes.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::runtime_control::management {

namespace {

using credentials::AccountSummary;
using credentials::DestinationSummary;

constexpr std::string_view kReady = "credential_ready";
constexpr std::string_view kContextUnqualified = "credential_browser_context_unqualified";
constexpr std::string_view kRequestInvalid = "credential_request_invalid";
constexpr std::size_t kMaxSelections = 1000;

template <class T>
json::Value array_of(const std::vector<T>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const auto& record : records) out.push_back(record.to_value());
  return json::Value(std::move(out));
}

json::Value status_object(const std::vector<AccountSummary>& accounts, bool available, bool recovery_pending,
                          const std::vector<DestinationSummary>& destinations, std::string_view reason) {
  json::Value reply = json::Object{};
  reply.push("accounts", array_of(accounts));
  reply.push("available", available);
  reply.push("browser_recovery_pending", recovery_pending);
  reply.push("destinations", array_of(destinations));
  reply.push("reason_code", std::string(reason));
  return reply;
}

struct Combined {
  std::vector<DestinationSummary> destinations;
  std::string reason;
};

// Every surface's list in the order given, kept as listed. A failed list
// names the reason only while nothing better is known, except that an
// unqualified browser context always wins: it is the one the person can act
// on.
Combined combine_destinations(std::vector<DestinationSurfaces::Destinations> lists) {
  Combined combined{.destinations = {}, .reason = std::string(kReady)};
  for (auto& list : lists) {
    if (list) {
      std::ranges::move(*list, std::back_inserter(combined.destinations));
      continue;
    }
    const std::string_view code = list.error().code();
    if (combined.reason == kReady || code == kContextUnqualified) combined.reason = std::string(code);
  }
  if (!combined.destinations.empty()) combined.reason = std::string(kReady);
  return combined;
}

// 64 lower-case hexadecimal characters.
bool account_reference(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Status check_selections(const std::vector<AccountSelection>& selections) {
  if (selections.empty() || selections.size() > kMaxSelections) return fail(kRequestInvalid);
  std::set<std::string_view> seen;
  for (const auto& selection : selections) {
    if (!account_reference(selection.account_ref) || selection.expected_version == 0 ||
        !seen.insert(selection.account_ref).second) {
      return fail(kRequestInvalid);
    }
  }
  return ok();
}

}  // namespace

Outcome run(EntryContext& context, LoginStatus& request, const Lifetime&) {
  const CredentialOwner& owner = request.owner;
  KELTO_TRY_STATUS(owner.validate());
  BrowserProcessManager& browser = *context.browser;
  const Result<bool> recovery = browser.credential_browser_recovery_pending(owner);
  const bool recovery_pending = recovery && *recovery;
  const bool asks_profile = request.surface == CredentialSurface::all || request.surface == CredentialSurface::in_app;
  const Result<bool> scripted = asks_profile ? browser.credential_scripted_profile(owner.profile_id) : false;

  credentials::CredentialBroker& broker = *context.broker;
  if (!broker.available()) return status_object({}, false, recovery_pending, {}, broker.unavailable_reason());

  const auto accounts = KELTO_TRY(broker.list_accounts(owner));
  std::vector<DestinationSummary> destinations;
  std::string reason(kReady);
  if (request.chat_id) {
    DestinationSurfaces& surfaces = *context.destinations;
    const std::string_view chat = *request.chat_id;
    switch (request.surface) {
      case CredentialSurface::in_app:
        destinations = KELTO_TRY(surfaces.list_browser_destinations(owner, chat, browser));
        break;
      case CredentialSurface::chrome:
        destinations = KELTO_TRY(surfaces.list_chrome_destinations(owner, chat));
        break;
      case CredentialSurface::native_app:
        destinations = KELTO_TRY(surfaces.list_native_destinations(owner, chat));
        break;
      case CredentialSurface::all: {
        std::vector<DestinationSurfaces::Destinations> lists;
        lists.push_back(surfaces.list_browser_destinations(owner, chat, browser));
        lists.push_back(surfaces.list_chrome_destinations(owner, chat));
        lists.push_back(surfaces.list_native_destinations(owner, chat));
        auto combined = combine_destinations(std::move(lists));
        destinations = std::move(combined.destinations);
        reason = std::move(combined.reason);
        break;
      }
    }
  }

  const bool profile_checks =
      request.surface == CredentialSurface::in_app || !request.chat_id || destinations.empty();
  if (!recovery) {
    reason = "credential_browser_reset_unqualified";
  } else if (*recovery) {
    reason = "credential_browser_reset_pending";
  } else if (profile_checks && !scripted) {
    reason = std::string(kContextUnqualified);
  } else if (profile_checks && *scripted) {
    reason = "credential_browser_scripted_profile";
  }
  return status_object(accounts, true, recovery_pending, destinations, reason);
}

Outcome run(EntryContext& context, Accounts& request, const Lifetime&) {
  DestinationSurfaces& surfaces = *context.destinations;
  DestinationSurfaces::AccountList accounts = fail("credential_surface_required");
  switch (request.surface) {
    case CredentialSurface::all:
      break;
    case CredentialSurface::in_app:
      accounts = surfaces.eligible_browser_accounts(request.owner, request.chat_id, request.destination_ref,
                                                    *context.browser);
      break;
    case CredentialSurface::chrome:
      accounts = surfaces.eligible_chrome_accounts(request.owner, request.chat_id, request.destination_ref);
      break;
    case CredentialSurface::native_app:
      accounts = surfaces.eligible_native_accounts(request.owner, request.chat_id, request.destination_ref);
      break;
  }
  json::Value reply = json::Object{};
  reply.push("accounts", array_of(KELTO_TRY(std::move(accounts))));
  return reply;
}

// A native destination first, then a Chrome one; anything else is the
// in-app browser's.
Outcome run(EntryContext& context, PrepareEnrollment& request, const Lifetime&) {
  DestinationSurfaces& surfaces = *context.destinations;
  const auto& [owner, destination, label] = std::tie(request.owner, request.destination_ref, request.account_label);
  if (surfaces.is_native_destination(owner, destination)) {
    return ticket_reply(KELTO_TRY(surfaces.prepare_native_enrollment(owner, destination, label)));
  }
  if (surfaces.has_chrome_destination(destination)) {
    return ticket_reply(KELTO_TRY(surfaces.prepare_chrome_enrollment(owner, destination, label)));
  }
  return ticket_reply(KELTO_TRY(surfaces.prepare_browser_enrollment(owner, destination, label, *context.browser)));
}

Outcome run(EntryContext& context, Rebind& request, const Lifetime&) {
  DestinationSurfaces& surfaces = *context.destinations;
  const CredentialOwner& owner = request.owner;
  const std::string_view account = request.account_ref;
  const std::string_view destination = request.destination_ref;
  const std::uint64_t version = request.expected_version;
  if (surfaces.is_native_destination(owner, destination)) {
    return ticket_reply(KELTO_TRY(surfaces.prepare_native_rebind(owner, account, version, destination)));
  }
  if (surfaces.has_chrome_destination(destination)) {
    return ticket_reply(KELTO_TRY(surfaces.prepare_chrome_rebind(owner, account, version, destination)));
  }
  return ticket_reply(
      KELTO_TRY(surfaces.prepare_browser_rebind(owner, account, version, destination, *context.browser)));
}

Outcome run(EntryContext& context, Update& request, const Lifetime&) {
  return ticket_reply(
      KELTO_TRY(context.broker->prepare_update(request.owner, request.account_ref, request.expected_version)));
}

Outcome run(EntryContext& context, PrepareProtectedAction& request, const Lifetime&) {
  return ticket_reply(KELTO_TRY(context.broker->prepare_protected_action(
      request.owner, request.account_ref, request.expected_version, request.action_kind)));
}

// A revocation that has started runs to its end, even when the runtime
// goes away: no cancellation flag.
Outcome run(EntryContext& context, Revoke& request, const Lifetime&) {
  return KELTO_TRY(context.broker->change_account_lifecycle(request.owner, request.account_ref,
                                                            request.expected_version,
                                                            credentials::lifecycle::Action::revoke))
      .to_value();
}

Outcome run(EntryContext& context, Recover& request, const Lifetime&) {
  return KELTO_TRY(context.broker->recover_account(request.owner, request.account_ref, request.expected_version))
      .to_value();
}

Outcome run(EntryContext& context, Enable& request, const Lifetime&) {
  return KELTO_TRY(context.broker->enable_account(request.owner, request.account_ref, request.expected_version))
      .to_value();
}

Outcome run(EntryContext& context, Rename& request, const Lifetime&) {
  return KELTO_TRY(context.broker->rename_account(request.owner, request.account_ref, request.expected_version,
                                                  request.account_label))
      .to_value();
}

// The whole list is checked before the first deletion; afterwards each
// account answers for itself and the request succeeds.
Outcome run(EntryContext& context, DeleteAccounts& request, const Lifetime& lifetime) {
  KELTO_TRY_STATUS(request.owner.validate());
  KELTO_TRY_STATUS(check_selections(request.accounts));
  json::Array results;
  for (const auto& selection : request.accounts) {
    auto receipt = confirmation::delete_account(context, request.owner, selection.account_ref,
                                                selection.expected_version, lifetime);
    json::Value result = json::Object{};
    result.push("accountRef", selection.account_ref);
    result.push("expectedVersion", selection.expected_version);
    if (receipt) {
      result.push("receipt", receipt->to_value());
    } else {
      result.push("reasonCode", std::string(receipt.error().code()));
    }
    results.push_back(std::move(result));
  }
  json::Value reply = json::Object{};
  reply.push("results", json::Value(std::move(results)));
  return reply;
}

}  // namespace kelto::runtime_control::management
