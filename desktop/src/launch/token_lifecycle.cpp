#include "launch/token_lifecycle.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelto_core/env.hpp"
#include "kelto_core/files.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::token_lifecycle {

namespace {

constexpr std::string_view kUnavailable = "packaged_runtime_token_unavailable";
constexpr std::size_t kMaxTokenFile = 256;

// An existing token file: locked, checked, read, and repaired when its
// content is not a token.
Result<SecretString> use_existing(const std::filesystem::path& path, const TokenGenerator& generate) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(kUnavailable);
  if (::flock(fd.get(), LOCK_EX) != 0) return fail(kUnavailable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || ::fchmod(fd.get(), 0600) != 0) {
    return fail(kUnavailable);
  }
  std::string content(kMaxTokenFile + 1, '\0');
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      secure_wipe(content);
      return fail(kUnavailable);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  if (done <= kMaxTokenFile) {
    auto trimmed = trim_unicode_whitespace(content);
    if (trimmed && is_token_text(*trimmed)) {
      secure_wipe(content);
      return SecretString::take(*trimmed);
    }
    if (trimmed) secure_wipe(*trimmed);
  }
  secure_wipe(content);
  auto fresh = generate();
  if (!fresh || !is_token_text(*fresh)) return fail(kUnavailable);
  if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
      !files::write_all(fd.get(), *fresh) || ::fsync(fd.get()) != 0) {
    secure_wipe(*fresh);
    return fail(kUnavailable);
  }
  return SecretString::take(*fresh);
}

}  // namespace

bool is_token_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<SecretString> ensure_private_token(const std::filesystem::path& path,
                                          const TokenGenerator& generate) {
  if (!path.has_parent_path()) return fail(kUnavailable);
  auto folder = platform::PrivateFolder::open_or_create(path.parent_path());
  if (!folder) return fail(kUnavailable);
  // A writer that died between linking its token into place and removing
  // the temporary left the file with a second link, which a reader refuses.
  folder->clear_stale_temporaries(path.filename().string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return use_existing(path, generate);
  if (errno != ENOENT) return fail(kUnavailable);

  auto fresh = generate();
  if (!fresh || !is_token_text(*fresh)) return fail(kUnavailable);
  SecretString token = SecretString::take(*fresh);
  const std::string name = path.filename().string();
  // Publishing never replaces a file another writer created first; that
  // writer's token is then the one used.
  auto published = folder->publish(name, token.reveal());
  if (published) return token;
  if (published.error() == platform::folder_code::kExists) return use_existing(path, generate);
  return fail(kUnavailable);
}

}  // namespace kelto::token_lifecycle
