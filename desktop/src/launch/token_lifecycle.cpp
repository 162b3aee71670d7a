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

namespace kelto::token_lifecycle {

namespace {

constexpr std::string_view kUnavailable = "packaged_runtime_token_unavailable";
constexpr std::size_t kMaxTokenFile = 256;

bool flush_directory(const std::filesystem::path& directory) {
  UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

bool private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return false;
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::fchmod(fd.get(), 0700) == 0;
}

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
  if (!path.has_parent_path() || !private_folder(path.parent_path())) return fail(kUnavailable);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return use_existing(path, generate);
  if (errno != ENOENT) return fail(kUnavailable);

  auto fresh = generate();
  if (!fresh || !is_token_text(*fresh)) return fail(kUnavailable);
  SecretString token = SecretString::take(*fresh);
  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    auto suffix = fresh_token(16);
    if (!suffix) return fail(kUnavailable);
    temporary = path.parent_path() / ("." + path.filename().string() + ".tmp-" + *suffix);
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  if (!fd) return fail(kUnavailable);
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{temporary};
  if (!files::write_all(fd.get(), token.reveal()) || ::fsync(fd.get()) != 0) return fail(kUnavailable);
  fd.reset();
  // Hard-linking never replaces a file another writer created first; that
  // writer's token is then the one used.
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    if (errno != EEXIST) return fail(kUnavailable);
    return use_existing(path, generate);
  }
  (void)flush_directory(path.parent_path());
  return token;
}

}  // namespace kelto::token_lifecycle
