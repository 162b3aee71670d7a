#pragma once

// The pinned identity of one file the admission vouches for: its canonical
// path, the SHA-256 of its bytes and the status it had when read. A later
// check compares the status only, so a file replaced, rewritten, moved or
// given other rights after it was pinned no longer matches.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "kelto_core/result.hpp"

namespace kelto::script_runtime_admission {

inline constexpr std::string_view kUnavailable = "script_runtime_unavailable";
inline constexpr std::string_view kPathInvalid = "script_runtime_path_invalid";
inline constexpr std::string_view kIdentityChanged = "script_runtime_identity_changed";
inline constexpr std::string_view kNativeUnavailable = "script_runtime_native_unavailable";
inline constexpr std::string_view kManifestInvalid = "script_runtime_manifest_invalid";
inline constexpr std::string_view kBackendUnavailable = "script_runtime_backend_unavailable";

// Executables are read up to 512 MiB, the engine manifest up to 16 KiB (and
// only then are its bytes kept).
inline constexpr std::uint64_t kExecutableLimit = 536'870'912;
inline constexpr std::uint64_t kManifestLimit = 16'384;

// A status snapshot taken without following links.
struct FileMetadata {
  bool regular = false;
  std::uint64_t size = 0;
  bool has_modified = false;
  timespec modified{};
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  uid_t owner = 0;
  timespec changed{};
};

[[nodiscard]] bool same_metadata(const FileMetadata& a, const FileMetadata& b);

// The path itself when it is already canonical and no component of it is a
// symbolic link or ".."; else "script_runtime_path_invalid".
[[nodiscard]] Result<std::filesystem::path> canonical_image_path(const std::filesystem::path& path);

struct ImageIdentity {
  std::filesystem::path path;
  std::string sha256;
  FileMetadata metadata;
  // The bytes, kept only when read with the manifest limit.
  std::string content;

  // Reads and pins one regular file of at most `limit` bytes, owned by root
  // or the desktop's effective user and writable by neither group nor
  // others.
  [[nodiscard]] static Result<ImageIdentity> read(const std::filesystem::path& path, std::uint64_t limit);
  // Whether the file is still the one pinned, without hashing it again;
  // "script_runtime_identity_changed" when not.
  [[nodiscard]] Status revalidate() const;
};

}  // namespace kelto::script_runtime_admission
