#include "kelto_platform/content_free_journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "kelto_core/files.hpp"
#include "kelto_core/secret.hpp"
#include "kelto_core/utf8.hpp"
#include "kelto_platform/private_file.hpp"

namespace kelto::platform {

namespace fs = std::filesystem;
namespace pf = private_file;

namespace {

constexpr std::size_t kHexDigits = 64;

// "." + record name + ".tmp-" + 32 hex digits.
bool is_record_temporary(std::string_view name) {
  constexpr std::size_t kRecord = kHexDigits + 7;
  if (name.size() != 1 + kRecord + 5 + 32) return false;
  return ContentFreeJournal::is_record_name(name.substr(1, kRecord)) &&
         pf::is_temporary_of(name, name.substr(1, kRecord));
}

Reason as_journal_error(const Reason& folder_error) {
  if (folder_error == folder_code::kInvalid || folder_error == folder_code::kNameInvalid) {
    return Reason(pf::kInvalidState);
  }
  return folder_error;
}

}  // namespace

bool ContentFreeJournal::is_record_name(std::string_view name) {
  if (name.size() != kHexDigits + 7) return false;
  auto suffix = name.substr(kHexDigits);
  return pf::lowercase_hex(name.substr(0, kHexDigits)) && (suffix == ".0.json" || suffix == ".1.json");
}

Result<ContentFreeJournal> ContentFreeJournal::open(const fs::path& path) {
  if (!path.is_absolute()) return pf::invalid_state();
  for (const auto& part : path) {
    if (part == "..") return pf::invalid_state();
  }
  auto folder = PrivateFolder::open_or_create(path, Links::follow);
  if (!folder) return fail(as_journal_error(folder.error()));
  KELTO_TRY_STATUS(pf::validate_private_directory(folder->path(), folder->fd()));
  return ContentFreeJournal(std::move(*folder));
}

Status ContentFreeJournal::validate() const { return pf::validate_private_directory(path(), anchor()); }

Status ContentFreeJournal::checked(std::string_view name) const {
  KELTO_TRY_STATUS(validate());
  if (!is_record_name(name)) return pf::invalid_state();
  return ok();
}

Result<std::optional<std::string>> ContentFreeJournal::read_once(std::string_view name) const {
  auto opened = KELTO_TRY(pf::open_existing_with_retry(anchor(), name));
  if (!opened) return std::optional<std::string>{};
  const int fd = opened->get();
  KELTO_TRY_STATUS(pf::validate_private(anchor(), name, fd));
  auto bytes = KELTO_TRY(pf::read_bounded(fd, kMaxRecordBytes));
  KELTO_TRY_STATUS(pf::validate_private(anchor(), name, fd));
  KELTO_TRY_STATUS(validate());
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> ContentFreeJournal::read(std::string_view name) const {
  KELTO_TRY_STATUS(checked(name));
  auto first = read_once(name);
  if (first || first.error() != pf::kLinkCountUnstable) return first;
  // Still two links after the wait: the publisher stopped between its link
  // and its clean-up, and would otherwise leave the record unreadable for
  // good.
  if (!KELTO_TRY(pf::remove_stranded_temporaries(anchor(), name))) return first;
  return read_once(name);
}

Result<std::vector<std::string>> ContentFreeJournal::names() const {
  KELTO_TRY_STATUS(validate());
  UniqueFd listing(::openat(anchor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return fail(folder_code::kIoFailed);
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return fail(folder_code::kIoFailed);
  (void)listing.release();
  std::vector<std::string> names;
  std::size_t entries = 0;
  Status outcome = ok();
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) outcome = fail(folder_code::kIoFailed);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (++entries > kMaxEntries || !utf8::valid(name)) {
      outcome = pf::invalid_state();
      break;
    }
    if (is_record_name(name)) {
      names.emplace_back(name);
    } else if (!is_record_temporary(name)) {
      outcome = pf::invalid_state();
      break;
    }
  }
  ::closedir(dir);
  KELTO_TRY_STATUS(outcome);
  KELTO_TRY_STATUS(validate());
  std::stable_sort(names.begin(), names.end());
  return names;
}

Status ContentFreeJournal::remove(std::string_view name) const {
  KELTO_TRY_STATUS(checked(name));
  auto opened = KELTO_TRY(pf::open_existing(anchor(), name));
  if (opened) {
    KELTO_TRY_STATUS(pf::validate_private(anchor(), name, opened->get()));
    KELTO_TRY_STATUS(validate());
    KELTO_TRY_STATUS(pf::remove_verified_temporary(anchor(), name, opened->get()));
    if (::fsync(anchor()) != 0) return fail(folder_code::kIoFailed);
  }
  KELTO_TRY_STATUS(validate());
  struct stat st {};
  if (::fstatat(anchor(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return pf::invalid_state();
  if (errno != ENOENT) return pf::invalid_state();
  return ok();
}

Status ContentFreeJournal::publish(std::string_view name, std::string_view bytes) const {
  if (bytes.empty() || bytes.size() > kMaxRecordBytes) return pf::invalid_state();
  auto existing = KELTO_TRY(read(name));  // checks the folder and the name first
  if (existing) {
    const bool same = constant_time_equal(*existing, bytes);
    secure_wipe(*existing);
    if (same) return ok();
    return pf::invalid_state();
  }
  return publish_new(name, bytes);
}

Status ContentFreeJournal::publish_new(std::string_view name, std::string_view bytes) const {
  auto temporary = KELTO_TRY(pf::create_temporary(anchor(), name));
  step(PublishStep::temporary_created);
  auto steps = [&]() -> Status {
    if (!files::write_all(temporary.fd.get(), bytes) || ::fsync(temporary.fd.get()) != 0) {
      return fail(folder_code::kIoFailed);
    }
    step(PublishStep::temporary_synced);
    KELTO_TRY_STATUS(pf::validate_private(anchor(), temporary.name, temporary.fd.get()));
    KELTO_TRY_STATUS(validate());
    // The link never replaces a record: a competitor's record stays, and
    // the read-back below decides.
    bool published = true;
    if (::linkat(anchor(), temporary.name.c_str(), anchor(), std::string(name).c_str(), 0) != 0) {
      if (errno != EEXIST) return fail(folder_code::kIoFailed);
      published = false;
    }
    step(PublishStep::linked);
    KELTO_TRY_STATUS(pf::remove_verified_temporary(anchor(), temporary.name, temporary.fd.get()));
    step(PublishStep::temporary_removed);
    if (::fsync(anchor()) != 0) return fail(folder_code::kIoFailed);
    step(PublishStep::folder_synced);
    if (published) KELTO_TRY_STATUS(pf::validate_private(anchor(), name, temporary.fd.get()));
    auto stored = KELTO_TRY(read(name));
    if (!stored) return pf::invalid_state();
    const bool same = constant_time_equal(*stored, bytes);
    secure_wipe(*stored);
    if (!same) return pf::invalid_state();
    return ok();
  }();
  if (!steps) (void)pf::remove_verified_temporary(anchor(), temporary.name, temporary.fd.get());
  return steps;
}

}  // namespace kelto::platform
