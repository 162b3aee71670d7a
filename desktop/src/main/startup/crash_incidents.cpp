#include "main/startup/crash_incidents.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kelto_core/files.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_platform/panic.hpp"
#include "kelto_platform/private_folder.hpp"

namespace kelto::crash_incidents {

namespace {

enum class Outcome { ok, io_failed, busy, invalid_data, entropy_failed, would_block };

bool draw_hex(char (&out)[33]) {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return false;
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  out[32] = '\0';
  return true;
}

struct Buffer {
  char data[256];
  std::size_t size = 0;
  void put(std::string_view text) {
    for (char c : text) {
      if (size < sizeof data) data[size++] = c;
    }
  }
  void put_number(unsigned long long value) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
};

void slot_name(int slot, char (&out)[24]) {
  std::memcpy(out, "incident-", 9);
  out[9] = static_cast<char>('0' + slot);
  std::memcpy(out + 10, ".json", 6);
}

// Whether more than the retention time has passed since `modified`.
bool older_than_retention(const timespec& now, const timespec& modified) {
  long long seconds = static_cast<long long>(now.tv_sec) - static_cast<long long>(modified.tv_sec);
  long long nanos = static_cast<long long>(now.tv_nsec) - static_cast<long long>(modified.tv_nsec);
  if (nanos < 0) {
    nanos += 1000000000LL;
    seconds -= 1;
  }
  if (seconds < 0) return false;  // modified in the future
  return seconds > kRetentionSeconds || (seconds == kRetentionSeconds && nanos > 0);
}

// The private folder "crash-incidents" under the root, opened.
Outcome open_folder(const char* root, UniqueFd& out) {
  platform::signal_safe::FolderError error{};
  out.reset(platform::signal_safe::open_private_child(root, "crash-incidents", error));
  return out ? Outcome::ok : Outcome::io_failed;
}

Outcome open_lock(int folder, UniqueFd& out) {
  platform::signal_safe::FolderError error{};
  out.reset(platform::signal_safe::lock_file_at(folder, ".lock", error));
  if (out) return Outcome::ok;
  return error == platform::signal_safe::FolderError::busy ? Outcome::busy : Outcome::io_failed;
}

enum class Created { written, exists, failed };

Created create_slot(int folder, const char* name, const Buffer& record) {
  int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? Created::exists : Created::failed;
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink != 1 || ::fchmod(fd, 0600) != 0) {
    return Created::failed;
  }
  if (!files::write_all(fd, std::string_view(record.data, record.size)) || ::fdatasync(fd) != 0) {
    return Created::failed;
  }
  return Created::written;
}

struct Noted {
  int slot;
  timespec modified;
};

// One pass over the slots; `noted` collects the recent files seen.
Outcome place(int folder, const Buffer& record, const timespec& now, Noted (&noted)[kSlots],
              int& noted_count, bool& placed) {
  placed = false;
  for (int slot = 0; slot < kSlots; ++slot) {
    char name[24];
    slot_name(slot, name);
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Outcome::io_failed;
    } else if (!S_ISREG(st.st_mode)) {
      continue;  // a folder or a link is never used, followed or replaced
    } else if (older_than_retention(now, st.st_mtim)) {
      if (::unlinkat(folder, name, 0) != 0) return Outcome::io_failed;
    } else {
      noted[noted_count++] = Noted{slot, st.st_mtim};
    }
    switch (create_slot(folder, name, record)) {
      case Created::written: placed = true; return Outcome::ok;
      case Created::exists: break;
      case Created::failed: return Outcome::io_failed;
    }
  }
  return Outcome::ok;
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

Outcome record_raw(const char* root, std::string_view session, std::string_view category,
                   const timespec& now) {
  UniqueFd folder;
  if (auto o = open_folder(root, folder); o != Outcome::ok) return o;
  UniqueFd lock;
  if (auto o = open_lock(folder.get(), lock); o != Outcome::ok) return o;
  if (now.tv_sec < 0) return Outcome::invalid_data;
  char incident[33];
  if (!draw_hex(incident)) return Outcome::entropy_failed;

  Buffer record;
  record.put("{\"category\":\"");
  record.put(category);
  record.put("\",\"created_at\":");
  record.put_number(static_cast<unsigned long long>(now.tv_sec));
  record.put(",\"incident_id\":\"");
  record.put(std::string_view(incident, 32));
  record.put("\",\"owner\":null,\"session_id\":\"");
  record.put(session);
  record.put("\",\"version\":1}");

  for (int pass = 0; pass < 2; ++pass) {
    Noted noted[kSlots];
    int count = 0;
    bool placed = false;
    if (auto o = place(folder.get(), record, now, noted, count, placed); o != Outcome::ok) return o;
    if (placed) return Outcome::ok;
    if (pass == 1 || count == 0) break;
    int oldest = 0;
    for (int i = 1; i < count; ++i) {
      if (earlier(noted[i].modified, noted[oldest].modified)) oldest = i;
    }
    char name[24];
    slot_name(noted[oldest].slot, name);
    if (::unlinkat(folder.get(), name, 0) != 0) return Outcome::io_failed;
  }
  return Outcome::would_block;
}

Status to_status(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return ok();
    case Outcome::io_failed: return fail("crash_incident_io_failed");
    case Outcome::busy: return fail("crash_incident_busy");
    case Outcome::invalid_data: return fail("crash_incident_invalid_data");
    case Outcome::entropy_failed: return fail("crash_incident_entropy_failed");
    case Outcome::would_block: return fail("crash_incident_would_block");
  }
  return fail("crash_incident_io_failed");
}

// The installed recorder's fields: fixed storage, set once before the hook
// can run.
struct Installed {
  char root[PATH_MAX] = {};
  bool has_root = false;
  char session[33] = {};
};
Installed g_installed;

}  // namespace

Status record_at(const std::filesystem::path& state_root, std::string_view session_id,
                 std::string_view category, timespec now) {
  return to_status(record_raw(state_root.c_str(), session_id, category, now));
}

Status record(const std::filesystem::path& state_root, std::string_view session_id,
              std::string_view category) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return record_at(state_root, session_id, category, now);
}

bool install(const std::optional<std::filesystem::path>& state_root) {
  char session[33];
  if (!draw_hex(session)) return false;
  std::memcpy(g_installed.session, session, sizeof session);
  if (state_root && state_root->native().size() < sizeof g_installed.root) {
    std::memcpy(g_installed.root, state_root->c_str(), state_root->native().size() + 1);
    g_installed.has_root = true;
  }
  auto previous = panic::take_hook();
  panic::set_hook([previous = std::move(previous)](const panic::Info& info) {
    if (g_installed.has_root) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      (void)record_raw(g_installed.root, std::string_view(g_installed.session, 32), "native_panic",
                       now);
    }
    if (previous) previous(info);
  });
  return true;
}

}  // namespace kelto::crash_incidents
