#pragma once

// A session's credential broker as the bridge, the controller and the
// bootstrap lane reach it: one broker per runtime session behind all three.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/channel/bridge/session_services.hpp"
#include "runtime/credentials/broker/credential_broker.hpp"

namespace kelto::composition_root {

// Where a line for the person goes when the session cannot start: standard
// error unless a test gives its own.
using FailureLine = std::function<void(std::string_view)>;

// The journals that do not open stop the session's start; `failure_line`
// then gets one line naming their folders (never what they hold), so the
// person knows where to look.
[[nodiscard]] std::shared_ptr<runtime_control::SessionCredentialBroker> session_credential_broker(
    std::shared_ptr<credentials::CredentialBroker> broker, FailureLine failure_line = {});

// The line naming the journal folders under the two roots.
[[nodiscard]] std::string journal_failure_line(const std::filesystem::path& state_root,
                                               const std::filesystem::path& exposure_root, std::string_view code);

}  // namespace kelto::composition_root
