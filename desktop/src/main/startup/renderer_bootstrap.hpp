#pragma once

// The script every web view of the application runs before its own
// scripts: 19 read-only page variables telling the web user interface where
// its backend and gateway are, the tokens to reach them, its release and
// distribution, the update endpoint and the packaged runtime's state.
//
// The script carries tokens, so the shell runs it only in web views whose
// page passes the navigation rule (the main and chat windows on the
// application's own pages).

#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/shared_environment.hpp"
#include "main/startup/desktop_release.hpp"
#include "main/integration/runtime.hpp"

namespace kelto::renderer_bootstrap {

inline constexpr std::string_view kDefaultBackendUrl = "http://127.0.0.1:8765";

// KELTO_PACKAGED_BACKEND_URL, else the default.
[[nodiscard]] std::string renderer_backend_url(const SharedEnvironment& env);

// Renders the script. Resolving the tokens and the session identifier may
// create them and publishes them in `env`.
[[nodiscard]] std::string render_desktop_runtime_env_script(
    const std::optional<desktop_release::DirectUpdaterConfig>& updater,
    const std::optional<desktop_release::ReleaseMetadata>& metadata, SharedEnvironment& env,
    RuntimeSubsystem& runtime);

// Whether the script may run in a web view showing `page_url`.
[[nodiscard]] bool applies(std::string_view webview_label, std::string_view page_url);

}  // namespace kelto::renderer_bootstrap
