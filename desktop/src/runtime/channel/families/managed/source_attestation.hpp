#pragma once

// The development build's source backend attestation: the authority found
// once per runtime session when the desktop runs as the checkout's own
// development build, and the answer that re-measures the application, the
// checkout and the backend it launched and compares them with the runtime's
// claims and with what the launch recorded.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_core/secret.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed {
struct ManagedState;
}

namespace kelto::runtime_control::managed::source_attestation {

inline constexpr std::string_view kContract = "kelto_source_backend_attestation_v1";
inline constexpr std::string_view kUnavailable = "computer_use_equivalence_source_backend_attestation_unavailable";
inline constexpr std::string_view kInvalid = "computer_use_equivalence_source_backend_attestation_invalid";

// Where the development build lies in a checkout (a build setting) and what
// lies inside it.
struct DevelopmentBundleLayout {
  // Relative to the repository root.
  std::filesystem::path bundle;
  // Relative to the bundle.
  std::filesystem::path executable = "kelto-desktop";
  std::filesystem::path information_list = "Info.plist";
  std::filesystem::path code_resources = "_CodeSignature/CodeResources";
};

// The authority of a development build started as the bundle's executable
// inside the checkout `repository_root` names; nothing (silently) for a
// packaged build, without a root, or for a desktop started from anywhere
// else. `running_executable` is this process's own executable.
[[nodiscard]] std::optional<SourceBackendAuthority> discover_source_backend_authority(
    bool packaged, const std::optional<std::string>& repository_root, const DevelopmentBundleLayout& layout,
    SourceDigests& digests, const std::filesystem::path& running_executable = "/proc/self/exe");

// HMAC-SHA-256 under the key's text over each part as its length (64-bit
// big-endian) followed by its bytes, as lower-case hex; fails
// "invalid" when the MAC cannot be computed.
[[nodiscard]] Result<std::string> source_binding_hmac(const SecretString& key,
                                                      std::span<const std::string_view> parts);

// The SourceBackendAttestor port; the signing tools come from `tools`.
[[nodiscard]] std::shared_ptr<SourceBackendAttestor> make_source_backend_attestor(
    std::shared_ptr<DevelopmentTools> tools);

}  // namespace kelto::runtime_control::managed::source_attestation
