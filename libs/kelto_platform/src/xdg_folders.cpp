#include "kelto_platform/xdg_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kelto_core/files.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::platform::xdg {

namespace {

struct BaseRow {
  std::string_view variable;
  std::string_view below_home;
};

BaseRow row(Base base) {
  switch (base) {
    case Base::data: return {"XDG_DATA_HOME", ".local/share"};
    case Base::config: return {"XDG_CONFIG_HOME", ".config"};
    case Base::cache: return {"XDG_CACHE_HOME", ".cache"};
    case Base::state: return {"XDG_STATE_HOME", ".local/state"};
  }
  return {"XDG_DATA_HOME", ".local/share"};
}

// An absolute, non-empty value; anything else is as if unset.
std::optional<std::filesystem::path> absolute(const Environment& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(std::string(*value));
}

bool owner_only_folder(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

constexpr std::string_view kMoveFailed = "xdg_move_failed";
// Deeper trees than this are left where they are.
constexpr int kDeepestFolder = 32;

// A rename that never replaces what is at the target. EXDEV, and a file
// system without the no-replace flag, answer that a copy is needed.
int rename_noreplace(int old_dir, const char* name, int new_dir) {
  return ::renameat2(old_dir, name, new_dir, name, RENAME_NOREPLACE);
}

bool copy_needed(int error) { return error == EXDEV || error == EINVAL || error == ENOSYS; }

void flush_folder(int dir) { (void)::fsync(dir); }

// The file copied to a private temporary name, flushed, then linked into
// place (a link never replaces a file that appeared meanwhile), and only
// then removed from the old folder.
Result<Moved> copy_file(int old_dir, int new_dir, const std::string& name, const struct stat& old) {
  UniqueFd in(::openat(old_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (!in || ::fstat(in.get(), &opened) != 0) return fail(kMoveFailed);
  if (!S_ISREG(opened.st_mode) || opened.st_ino != old.st_ino || opened.st_dev != old.st_dev) {
    return Moved::refused;
  }
  std::string temporary = "." + name + ".moving-" + std::to_string(::getpid());
  (void)::unlinkat(new_dir, temporary.c_str(), 0);
  UniqueFd out(::openat(new_dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return fail(kMoveFailed);
  auto discard = [&] { (void)::unlinkat(new_dir, temporary.c_str(), 0); };
  char buffer[64 * 1024];
  for (;;) {
    auto n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (n > 0 && !files::write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))))) {
      discard();
      return fail(kMoveFailed);
    }
    if (n == 0) break;
  }
  if (::fchmod(out.get(), old.st_mode & 0777) != 0 || ::fsync(out.get()) != 0) {
    discard();
    return fail(kMoveFailed);
  }
  out.reset();
  int linked = ::linkat(new_dir, temporary.c_str(), new_dir, name.c_str(), 0);
  int error = errno;
  discard();
  if (linked != 0) return error == EEXIST ? Result<Moved>(Moved::kept) : fail(kMoveFailed);
  flush_folder(new_dir);
  if (::unlinkat(old_dir, name.c_str(), 0) != 0) return fail(kMoveFailed);
  flush_folder(old_dir);
  return Moved::moved;
}

Result<Moved> move_entry(int old_dir, int new_dir, const std::string& name, int depth);

// Every entry of the old folder to the new one; `moved` only when the old
// folder was left empty.
Result<Moved> merge_folders(int old_fd, int new_fd, int depth) {
  std::vector<std::string> names;
  {
    int listing = ::fcntl(old_fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return fail(kMoveFailed);
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
      ::close(listing);
      return fail(kMoveFailed);
    }
    while (auto* entry = ::readdir(dir)) {
      std::string_view n = entry->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
  }
  bool all_moved = true;
  for (const auto& name : names) {
    auto moved = move_entry(old_fd, new_fd, name, depth + 1);
    if (!moved) return moved;
    if (*moved != Moved::moved && *moved != Moved::nothing) all_moved = false;
  }
  return all_moved ? Moved::moved : Moved::kept;
}

Result<Moved> move_entry(int old_dir, int new_dir, const std::string& name, int depth) {
  struct stat old {};
  if (::fstatat(old_dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<Moved>(Moved::nothing) : fail(kMoveFailed);
  }
  if ((!S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode)) || old.st_uid != ::getuid()) return Moved::refused;
  struct stat now {};
  bool present = ::fstatat(new_dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) return fail(kMoveFailed);

  if (S_ISREG(old.st_mode)) {
    if (present) return Moved::kept;
    if (rename_noreplace(old_dir, name.c_str(), new_dir) == 0) {
      flush_folder(new_dir);
      return Moved::moved;
    }
    if (errno == EEXIST) return Moved::kept;
    if (!copy_needed(errno)) return fail(kMoveFailed);
    return copy_file(old_dir, new_dir, name, old);
  }

  if (depth > kDeepestFolder) return Moved::refused;
  if (!present) {
    if (rename_noreplace(old_dir, name.c_str(), new_dir) == 0) {
      flush_folder(new_dir);
      return Moved::moved;
    }
    if (errno != EEXIST && !copy_needed(errno)) return fail(kMoveFailed);
    if (errno != EEXIST && ::mkdirat(new_dir, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(kMoveFailed);
  } else if (!S_ISDIR(now.st_mode)) {
    return Moved::kept;
  }
  UniqueFd old_fd(::openat(old_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!old_fd) return errno == ELOOP || errno == ENOTDIR ? Result<Moved>(Moved::refused) : fail(kMoveFailed);
  UniqueFd new_fd(::openat(new_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!new_fd) return errno == ENOTDIR ? Result<Moved>(Moved::kept) : fail(kMoveFailed);
  auto merged = merge_folders(old_fd.get(), new_fd.get(), depth);
  if (!merged || *merged != Moved::moved) return merged;
  return ::unlinkat(old_dir, name.c_str(), AT_REMOVEDIR) == 0 ? Moved::moved : Moved::kept;
}

}  // namespace

Result<Moved> move_once(const std::filesystem::path& old_root, const std::filesystem::path& new_root,
                        const std::filesystem::path& relative) {
  std::vector<std::string> steps;
  for (const auto& part : relative) {
    const auto& text = part.native();
    if (text.empty()) continue;
    if (text == "/" || text == "." || text == "..") return Moved::refused;
    steps.push_back(text);
  }
  UniqueFd old_dir(::open(old_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!old_dir) return errno == ENOENT ? Result<Moved>(Moved::nothing) : fail(kMoveFailed);
  // The old side's folders are walked without links.
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    UniqueFd next(::openat(old_dir.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) return Moved::nothing;
      return errno == ELOOP || errno == ENOTDIR ? Result<Moved>(Moved::refused) : fail(kMoveFailed);
    }
    old_dir = std::move(next);
  }
  if (!steps.empty()) {
    struct stat old {};
    if (::fstatat(old_dir.get(), steps.back().c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Result<Moved>(Moved::nothing) : fail(kMoveFailed);
    }
  }
  // Only now, with something to bring, is the new side made.
  auto new_parent = new_root;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) new_parent /= steps[i];
  if (!PrivateFolder::create_missing(new_parent)) return fail(kMoveFailed);
  UniqueFd new_dir(::open(new_parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!new_dir) return fail(kMoveFailed);
  if (steps.empty()) {
    auto merged = merge_folders(old_dir.get(), new_dir.get(), 0);
    if (merged && *merged == Moved::moved) (void)::rmdir(old_root.c_str());
    return merged;
  }
  return move_entry(old_dir.get(), new_dir.get(), steps.back(), 0);
}

std::optional<std::filesystem::path> base_dir(const Environment& env, Base base) {
  auto r = row(base);
  if (auto set = absolute(env, r.variable)) return set;
  // HOME is taken as the other home lookups of the desktop take it: set and
  // not empty. A relative HOME would put the folders below the working
  // folder, so it counts as unset too.
  auto home = absolute(env, "HOME");
  if (!home) return std::nullopt;
  return *home / std::string(r.below_home);
}

std::optional<std::filesystem::path> app_dir(const Environment& env, Base base, std::string_view folder) {
  auto dir = base_dir(env, base);
  if (!dir) return std::nullopt;
  return *dir / std::string(folder);
}

std::filesystem::path runtime_dir(const Environment& env, std::string_view folder) {
  if (auto runtime = absolute(env, "XDG_RUNTIME_DIR"); runtime && owner_only_folder(*runtime)) {
    return *runtime / std::string(folder);
  }
  return std::filesystem::path("/tmp") / (std::string(folder) + "-" + std::to_string(::getuid()));
}

}  // namespace kelto::platform::xdg
