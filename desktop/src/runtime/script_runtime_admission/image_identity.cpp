#include "runtime/script_runtime_admission/image_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "kelto_core/sha256.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::script_runtime_admission {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65'536;

FileMetadata metadata_of(const struct stat& s) {
  return FileMetadata{
      .regular = S_ISREG(s.st_mode),
      .size = static_cast<std::uint64_t>(s.st_size),
      .has_modified = true,
      .modified = s.st_mtim,
      .device = s.st_dev,
      .inode = s.st_ino,
      .mode = s.st_mode,
      .owner = s.st_uid,
      .changed = s.st_ctim,
  };
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

Result<FileMetadata> lstat_of(const fs::path& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) return fail(kUnavailable);
  return metadata_of(s);
}

}  // namespace

bool same_metadata(const FileMetadata& a, const FileMetadata& b) {
  if (a.has_modified != b.has_modified) return false;
  if (a.has_modified && !same_time(a.modified, b.modified)) return false;
  return a.regular == b.regular && a.size == b.size && a.device == b.device && a.inode == b.inode &&
         a.mode == b.mode && a.owner == b.owner && same_time(a.changed, b.changed);
}

Result<fs::path> canonical_image_path(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return fail(kPathInvalid);
  }
  // The path and every ancestor must be there and none may be a link.
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat s {};
    if (::lstat(at.c_str(), &s) != 0 || S_ISLNK(s.st_mode)) return fail(kPathInvalid);
    if (at == at.parent_path() || !at.has_relative_path()) break;
  }
  std::error_code error;
  fs::path canonical = fs::canonical(path, error);
  if (error) return fail(kPathInvalid);
  // Component by component, so "a//b" or "a/./b" is not the canonical "a/b".
  if (!std::equal(canonical.begin(), canonical.end(), path.begin(), path.end())) return fail(kPathInvalid);
  return canonical;
}

Result<ImageIdentity> ImageIdentity::read(const fs::path& path, std::uint64_t limit) {
  if (!path.is_absolute()) return fail(kPathInvalid);
  const FileMetadata first = KELTO_TRY(lstat_of(path));
  if (!first.regular || first.size > limit) return fail(kPathInvalid);
  fs::path canonical = KELTO_TRY(canonical_image_path(path));
  if ((first.mode & 022) != 0 || (first.owner != 0 && first.owner != ::geteuid())) return fail(kPathInvalid);

  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(kUnavailable);
  Sha256 digest;
  if (!digest.ready()) return fail(kUnavailable);
  const bool keep = limit == kManifestLimit;
  std::string content;
  std::array<char, kChunk> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(kUnavailable);
    }
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    if (total > limit) return fail(kIdentityChanged);
    if (!digest.update(buffer.data(), static_cast<std::size_t>(got))) return fail(kUnavailable);
    if (keep) content.append(buffer.data(), static_cast<std::size_t>(got));
  }

  // The file must still be the one whose status was taken first.
  auto again = lstat_of(canonical);
  struct stat open_status {};
  if (!again || ::fstat(fd.get(), &open_status) != 0 || !same_metadata(first, *again) ||
      !same_metadata(first, metadata_of(open_status))) {
    return fail(kIdentityChanged);
  }
  auto recheck = canonical_image_path(path);
  if (!recheck || *recheck != canonical) return fail(kIdentityChanged);
  auto hex = digest.finish();
  if (!hex) return fail(kUnavailable);
  return ImageIdentity{std::move(canonical), std::move(*hex), first, std::move(content)};
}

Status ImageIdentity::revalidate() const {
  auto now = lstat_of(path);
  if (!now || !same_metadata(metadata, *now)) return fail(kIdentityChanged);
  auto canonical = canonical_image_path(path);
  if (!canonical || *canonical != path) return fail(kIdentityChanged);
  return ok();
}

}  // namespace kelto::script_runtime_admission
