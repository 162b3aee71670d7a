#pragma once

// The terminal helper that every agent shell with a boundary runs under:
// where its executable is (the packaged one, checked, or one this desktop
// builds from the source text it carries), and the owner revision that binds
// a command owner to that executable's identity and content. A launch keeps
// the `LaunchHelper` it was prepared with and revalidates it just before the
// shell starts, so a helper replaced in between is refused.
//
// Failures are the terminal reason codes:
//   "terminal_permission_host_unavailable": no usable helper;
//   "terminal_home_unavailable": a development build without a home folder;
//   "terminal_request_invalid": an owner id that is not 1 to 256 bytes free
//     of bytes below 0x20 and of 0x7F;
//   "terminal_command_attestation_unavailable": no helper or no revision for
//     an attestation, or a helper that changed;
//   "terminal_command_controls_unavailable": no revision for command controls.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/env.hpp"
#include "kelto_core/result.hpp"

namespace kelto::terminal_helper {

// What locating the helper reads of the desktop's surroundings: the
// environment (KELTO_PACKAGED_APP, the packaged runtime and data roots,
// KELTO_DATA_ROOT, KELTO_HOME, HOME) and whether the kernel sandbox that
// runs agent commands can start, which every owner revision needs.
// `from_process` reads both afresh; tests give their own.
struct HostSurroundings {
  Environment environment;
  std::function<bool()> sandbox_available;

  [[nodiscard]] static HostSurroundings from_process();
};

// The helper's bundle identifier in development builds, and the property
// list template it is written into.
[[nodiscard]] std::string_view development_identifier();
[[nodiscard]] std::string_view property_list_template();
// The helper's source text that development builds compile.
[[nodiscard]] std::string_view helper_source();

// The property list of a development build: the template without trailing
// white space, every "{identifier}" replaced.
[[nodiscard]] std::string development_property_list(std::string_view identifier);
// The development build's stamp over the source and property list texts.
[[nodiscard]] Result<std::string> build_stamp(std::string_view source, std::string_view property_list);
// Where a development build lives: "runtime/terminal-helper" under the data
// root, the desktop's home or "~/.kelto-dev".
[[nodiscard]] Result<std::filesystem::path> development_build_directory(const HostSurroundings& surroundings);

// The helper executable to start.
[[nodiscard]] Result<std::filesystem::path> agent_shell_host();
[[nodiscard]] Result<std::filesystem::path> agent_shell_host(const HostSurroundings& surroundings);

// 64 lower-case hexadecimal digits over the owner id and the helper file's
// identity and content.
[[nodiscard]] Result<std::string> command_controls_owner_revision(std::string_view owner_id);
[[nodiscard]] Result<std::string> command_controls_owner_revision(const HostSurroundings& surroundings,
                                                                  std::string_view owner_id);

// The owner revision for attestations: the owner id is checked first, every
// other failure is "terminal_command_attestation_unavailable".
[[nodiscard]] Result<std::string> command_attestation_owner_revision(std::string_view owner_id);
[[nodiscard]] Result<std::string> command_attestation_owner_revision(const HostSurroundings& surroundings,
                                                                     std::string_view owner_id);

// Whether an owner id is 1 to 256 bytes with no byte below 0x20 and no 0x7F.
[[nodiscard]] bool valid_owner_id(std::string_view owner_id);

// A helper path bound to a command owner and the owner revision computed
// when it was made. Immutable and shared between an attestation and the
// launches that use it.
class LaunchHelper {
 public:
  [[nodiscard]] static Result<std::shared_ptr<const LaunchHelper>> current(std::string_view owner_id);
  [[nodiscard]] static Result<std::shared_ptr<const LaunchHelper>> current(HostSurroundings surroundings,
                                                                          std::string_view owner_id);

  // The helper is still where it was, and still the same file.
  [[nodiscard]] Status revalidate() const;
  // The stored revision, for this owner only, after a revalidation.
  [[nodiscard]] Result<std::string> owner_revision(std::string_view owner_id) const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& owner() const noexcept { return owner_; }

 private:
  LaunchHelper(HostSurroundings surroundings, std::filesystem::path path, std::string owner, std::string revision)
      : surroundings_(std::move(surroundings)),
        path_(std::move(path)),
        owner_(std::move(owner)),
        revision_(std::move(revision)) {}

  HostSurroundings surroundings_;
  std::filesystem::path path_;
  std::string owner_;
  std::string revision_;
};

}  // namespace kelto::terminal_helper
