#pragma once

// What a language server is allowed to be started as: the start request's
// limits, the managed component folder a server may come from, the server's
// private folder (home and temporary folder, owner only) and the fixed
// environment it gets instead of the desktop's.

#include <atomic>
#include <filesystem>
#include <optional>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/manager_values.hpp"

namespace kelto::code_intelligence::environment {

using StartRequest = runtime_control::CodeStartRequest;

inline constexpr std::string_view kComponentRootVariable = "KELTO_CODE_INTELLIGENCE_COMPONENT_ROOT";
inline constexpr std::string_view kServerVariable = "KELTO_CODE_INTELLIGENCE_SERVER";

// No byte below 32 and none equal to 127.
[[nodiscard]] bool free_of_controls(std::string_view text) noexcept;

// The desktop's code-intelligence cache, from `env`; none when no absolute
// root is configured.
[[nodiscard]] std::optional<std::filesystem::path> managed_code_intelligence_cache_root(const Environment& env);

// The canonical component root the request names, none when it names none;
// "code_intelligence_request_invalid" when the folder is not a direct child
// of the cache's "components" folder (or is reached through a link).
[[nodiscard]] Result<std::optional<std::filesystem::path>> managed_component_root_with_cache_root(
    const StartRequest& request, const std::optional<std::filesystem::path>& cache_root);

// Every limit of a start request; "code_intelligence_request_invalid".
[[nodiscard]] Status validate_start_request(const StartRequest& request, const Environment& env);

// A server's private folder: root, "home" and "tmp", each mode 0700.
struct ChildEnvironment {
  std::filesystem::path root;
  std::filesystem::path home;
  std::filesystem::path tmp;

  // "code_intelligence_server_start_failed" when it cannot be made.
  [[nodiscard]] static Result<ChildEnvironment> create(const Environment& env);
  // Removes the root and everything in it; errors are ignored.
  void cleanup() const;
};

// Where the session folders are made.
[[nodiscard]] std::filesystem::path session_base_folder(const Environment& env);

// "code_intelligence_server_start_failed" when the mode cannot be set.
[[nodiscard]] Status set_owner_only_permissions(const std::filesystem::path& path);

// The server's whole environment: a fixed PATH of the system folders that
// exist, its own home and temporary folder, a plain locale and terminal,
// and the server name the request carries. Nothing of the desktop's own.
[[nodiscard]] Environment configure_child_environment(const StartRequest& request, const ChildEnvironment& child);

// The PATH above, from the candidates that exist as folders.
[[nodiscard]] std::string fixed_search_path();

}  // namespace kelto::code_intelligence::environment
