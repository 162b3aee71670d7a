#pragma once

// The development build's source backend: a backend start is held to the one
// command line and environment that run the app module from the checkout the
// source backend authority names, and bound to its executable and arguments;
// and the facts of the running development application that the source
// backend attestation compares with the runtime's statements.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::source_backend {

inline constexpr std::string_view kBindingInvalid = "managed_backend_source_binding_invalid";
inline constexpr std::string_view kAppModule = "kelto/server/app.py";
// Every failure of the source digests; each caller answers its own code.
inline constexpr std::string_view kDigestInvalid = "invalid";

// The SHA-256 of a regular file, never through a symbolic link, in lower-case
// hex; a file that changes while it is read is "invalid".
[[nodiscard]] Result<std::string> sha256_regular_file(const std::filesystem::path& path);

// Binds the app module by its device, inode, owner and contents, and the
// canonical source directory it must sit in ("kelto/server/app.py" below
// it): the digest of that record's JSON text, or "invalid".
[[nodiscard]] Result<std::string> source_module_binding_digest(const std::filesystem::path& source_directory,
                                                               const std::filesystem::path& module);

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

// Runs a program directly with an empty environment but PATH, capturing its
// output within a deadline; "development_tool_unavailable" when it cannot
// start (as "/usr/bin/plutil" and "/usr/bin/codesign" cannot on Linux).
[[nodiscard]] std::shared_ptr<DevelopmentTools> process_development_tools();

}  // namespace kelto::runtime_control::managed::source_backend
