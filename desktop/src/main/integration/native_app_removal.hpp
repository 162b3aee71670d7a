#pragma once

// The two web-UI commands through which the user removes the application's
// local data: they check the caller and the choices, hand them to the
// runtime's removal task, and release the development desktop's instance
// lock when the task asks for it.

#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "kelto_platform/shell.hpp"
#include "main/integration/runtime.hpp"

namespace kelto::native_app_removal {

// The choices wrapped as {"choices": value}: an object of exactly
// "remove_models", "remove_secrets" and "secrets_confirmed", each a bool.
// Fails with "app_removal_request_invalid" or
// "removal_secret_confirmation_required".
[[nodiscard]] Result<RemovalChoices> parse_choices(const json::Value& wrapped);

// Releases the development desktop's instance lock, when one is held.
void release_instance_lock(SourceDesktopInstanceState& state);

// The removal task of the launch area over the controller, its keychain
// step over the production backends of the secret-store bootstrap.
[[nodiscard]] std::shared_ptr<AppRemovalTasks> native_removal_tasks();

[[nodiscard]] Result<json::Value> status_command(shell::Shell& app, std::string_view label);
// Runs the start on the blocking pool and waits for it; the task's refusals
// come back unchanged, a failed join as "app_removal_unconfirmed".
[[nodiscard]] Result<json::Value> start_command(shell::Shell& app, std::string_view label,
                                                const json::Value& choices);

}  // namespace kelto::native_app_removal
