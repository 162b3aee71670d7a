#pragma once

// The navigation rule of the main and chat windows: they show only the
// application's own pages, so a link or a script can never turn them into a
// browser for an outside site.

#include <optional>
#include <string_view>

namespace kelto::renderer_navigation {

// Whether a web view may load `url`. Without a base: the application-origin
// rule (the asset scheme on "localhost", or the asset alias host over http
// or https without a port, at "/" or "/index.html"). With a base: the same
// paths, on the base's origin.
[[nodiscard]] bool allowed(std::string_view url, std::optional<std::string_view> base = std::nullopt);

// Whether the navigation rule applies to a web view: "main", and labels
// longer than 4 bytes that begin with "chat-".
[[nodiscard]] bool confined(std::string_view webview_label);

// The navigation hook: confined web views may go only where allowed() says.
[[nodiscard]] bool navigation_allowed(std::string_view webview_label, std::string_view url);

}  // namespace kelto::renderer_navigation
