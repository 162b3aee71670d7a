#pragma once

// The development build's source backend: a backend start is held to the one
// command line and environment that run the app module from the checkout the
// source backend authority names, and bound to its executable and arguments;
// and the facts of the running development application that the source
// backend attestation compares with the runtime's statements.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/ports.hpp"
#include "runtime/channel/families/managed/source_digests.hpp"

namespace kelto::runtime_control::managed::source_backend {

inline constexpr std::string_view kBindingInvalid = "managed_backend_source_binding_invalid";
inline constexpr std::string_view kAppModule = "kelto/server/app.py";
// Every failure of the source digests; each caller answers its own code.
inline constexpr std::string_view kDigestInvalid = "invalid";

// The canonical path, every link resolved; nothing when it cannot be had.
[[nodiscard]] std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path);

using source_digests::sha256_regular_file;
using source_digests::source_module_binding_digest;

// The binding of a backend start while a source backend authority exists;
// "managed_backend_source_binding_invalid" or
// "runtime_control_entropy_unavailable".
[[nodiscard]] Result<SourceBackendLaunchBinding> build_launch_binding(
    const SourceBackendAuthority& authority, SourceDigests& digests, std::string_view session_id,
    std::string_view runtime_owner, std::string_view executable, std::span<const std::string> args,
    const StringMap& env, std::string_view endpoint);

struct CurrentSourceAppFacts {
  std::string source_digest;
  std::string executable_digest;
  std::string identity_digest;
};

// Proves that this process is the signed development application the
// authority describes and condenses its identity into digests. The caller
// answers every failure as an invalid attestation.
[[nodiscard]] Result<CurrentSourceAppFacts> current_source_app_facts(const SourceBackendAuthority& authority,
                                                                     SourceDigests& digests, DevelopmentTools& tools,
                                                                     std::string_view bundle_identifier);

}  // namespace kelto::runtime_control::managed::source_backend
