#pragma once

// The digests that bind a development backend and the development
// application to the checkout they come from: of bytes, of a regular file
// read safely, of a value's JSON text, of the app module's binding and of the
// whole checkout as git lists it. Every failure is "invalid"; each caller
// answers its own reason code.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/env.hpp"
#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/ports.hpp"

namespace kelto::runtime_control::managed::source_digests {

inline constexpr std::string_view kInvalid = "invalid";
// The git file list is read whole; past this it is refused.
inline constexpr std::size_t kMaxFileList = std::size_t{16} << 20;

// Lower-case hexadecimal, two characters per byte, high nibble first.
[[nodiscard]] std::string hex_digest(std::string_view bytes);

[[nodiscard]] Result<std::string> sha256_bytes(std::string_view bytes);

// The SHA-256 of a regular file, never through a symbolic link; a file that
// changes while it is read is "invalid".
[[nodiscard]] Result<std::string> sha256_regular_file(const std::filesystem::path& path);

// The digest of the value's compact JSON text, members sorted by their
// bytes and every character from U+0080 up written as a lower-case \u escape
// (U+007F stays raw). Text that is not UTF-8 cannot be written and fails.
[[nodiscard]] Result<std::string> json_digest(const json::Value& value);
[[nodiscard]] Result<std::string> json_digest(const std::vector<std::string>& texts);
[[nodiscard]] Result<std::string> json_digest(const std::map<std::string, std::string>& texts);

// Binds the app module by its device, inode, owner and contents, and the
// canonical source directory it must sit in ("kelto/server/app.py" below
// it).
[[nodiscard]] Result<std::string> source_module_binding_digest(const std::filesystem::path& source_directory,
                                                               const std::filesystem::path& module);

// The git program and its environment for one repository: nothing of the
// desktop's environment reaches it but a fixed PATH.
struct GitCommand {
  std::filesystem::path program;
  std::vector<std::string> leading_args;
  Environment environment;
};
[[nodiscard]] GitCommand source_git_command(const std::filesystem::path& repository_root,
                                            std::filesystem::path program = "/usr/bin/git");

// Readers of git's answers. The commit is 40 hexadecimal digits once
// surrounding white space is trimmed; the file list is split at zero bytes,
// sorted by bytes without repeats, and refused when a path could leave the
// repository (absolute, or holding a ".." component).
[[nodiscard]] Result<std::string> parse_commit(std::string_view output);
[[nodiscard]] Result<std::vector<std::string>> parse_file_list(std::string_view output);

// The digest of the commit and of every tracked or untracked, not ignored
// path with what lies there now: a link's target, a file's mode and contents,
// or that it is missing.
[[nodiscard]] Result<std::string> compute_source_checkout_digest(const GitCommand& git,
                                                                 const std::filesystem::path& repository_root);
[[nodiscard]] Result<std::string> compute_source_checkout_digest(const std::filesystem::path& repository_root);

}  // namespace kelto::runtime_control::managed::source_digests

namespace kelto::runtime_control::managed {

// The SourceDigests port over the functions above.
[[nodiscard]] std::shared_ptr<SourceDigests> make_source_digests();

}  // namespace kelto::runtime_control::managed
