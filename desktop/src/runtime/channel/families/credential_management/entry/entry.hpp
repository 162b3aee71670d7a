#pragma once

// The credential-management entry: every request is registered when its
// action is one the broker may cancel, checked for cancellation, admitted
// with an interim line on the runtime's connection, then run and answered.

#include <memory>
#include <string_view>

#include "runtime/channel/families/credential_management/entry/context.hpp"
#include "runtime/channel/families/credential_management/service.hpp"

namespace kelto::runtime_control::management {

// The interim answer, written before the action's work begins.
inline constexpr std::string_view kAdmittedLine = "{\"kind\":\"credential_management_admitted\"}\n";

// Whether the broker keeps the action among its running management
// requests, so that it is cancelled with them.
[[nodiscard]] bool registered_action(std::string_view action) noexcept;

[[nodiscard]] std::shared_ptr<CredentialManagementService> make_management_entry(EntryContext context);

}  // namespace kelto::runtime_control::management
