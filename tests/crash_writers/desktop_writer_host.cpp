// A writer of the desktop's crash-safe files for the crash tests: runs one
// real write and, when asked, stops itself at one step of it so the test can
// kill it there.
//
//   kelto-desktop-writer-host status  <step> <file> <stage>
//   kelto-desktop-writer-host token   <step> <file>
//   kelto-desktop-writer-host lease   <step> <folder>
//   kelto-desktop-writer-host claim   <step> <data root> <database>
//   kelto-desktop-writer-host outcome <step> <data root> <database>
//
// A step is one of the owner-only folder's write steps, or one of the
// database steps: "sql_before_write" (inside the transaction, nothing of it
// in the log yet), "sql_written" (the log's header written, no page yet),
// "sql_before_sync", "sql_synced" (around the first flush of the log after
// its pages went in: the commit's); or "none". Exit 0: written; 1: refused (the reason on standard
// error); 2: bad arguments.

#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "kelto_core/shared_environment.hpp"
#include "kelto_platform/private_folder.hpp"
#include "launch/runtime_files.hpp"
#include "launch/token_lifecycle.hpp"
#include "runtime/lifetime/managed_process_lease.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"

namespace {

using kelto::platform::crash_step::Step;

// ------------------------------------------------------------ folder steps

std::optional<Step> g_folder_stop;

void stop_in_folder_write(Step step) noexcept {
  if (g_folder_stop == step) ::raise(SIGSTOP);
}

std::optional<Step> folder_step(std::string_view text) {
  static constexpr std::pair<std::string_view, Step> kSteps[] = {
      {"temporary_written", Step::temporary_written}, {"temporary_synced", Step::temporary_synced},
      {"placed", Step::placed},                       {"folder_synced", Step::folder_synced},
  };
  for (const auto& [name, value] : kSteps) {
    if (name == text) return value;
  }
  return std::nullopt;
}

// ------------------------------------------------------------ database steps
//
// A file system of SQLite's that passes every call to the default one and
// stops the process at the chosen step of the first commit's write-ahead log.

enum class SqlStep { none, before_write, written, before_sync, synced };
SqlStep g_sql_stop = SqlStep::none;
bool g_wrote = false;
bool g_pages_written = false;
bool g_synced = false;
// The log's header; what follows it are pages.
constexpr sqlite3_int64 kLogHeaderBytes = 32;

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim{};
sqlite3_io_methods g_methods{};

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool log;
};

sqlite3_file* real_of(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }
bool is_log(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->log; }
void stop_at(SqlStep step) {
  if (g_sql_stop == step) ::raise(SIGSTOP);
}

int shim_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int shim_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int shim_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  const bool first = is_log(f) && !g_wrote;
  if (first) stop_at(SqlStep::before_write);
  int rc = real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
  if (is_log(f) && o >= kLogHeaderBytes) g_pages_written = true;
  if (first) {
    g_wrote = true;
    stop_at(SqlStep::written);
  }
  return rc;
}
int shim_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int shim_sync(sqlite3_file* f, int flags) {
  // A new log's header is flushed on its own before the pages go in.
  const bool first = is_log(f) && g_pages_written && !g_synced;
  if (first) stop_at(SqlStep::before_sync);
  int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
  if (first) {
    g_synced = true;
    stop_at(SqlStep::synced);
  }
  return rc;
}
int shim_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int shim_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int shim_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int shim_check(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int shim_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int shim_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int shim_characteristics(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int shim_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, s, e, p);
}
int shim_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void shim_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int shim_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }

int shim_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  shim->log = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = g_real->xOpen(g_real, name, shim->real, flags, out_flags);
  // Memory mapping would bypass the writes; version 2 keeps it off.
  file->pMethods = shim->real->pMethods != nullptr ? &g_methods : nullptr;
  return rc;
}
int shim_delete(sqlite3_vfs*, const char* n, int s) { return g_real->xDelete(g_real, n, s); }
int shim_access(sqlite3_vfs*, const char* n, int f, int* r) { return g_real->xAccess(g_real, n, f, r); }
int shim_full(sqlite3_vfs*, const char* n, int s, char* o) { return g_real->xFullPathname(g_real, n, s, o); }
int shim_random(sqlite3_vfs*, int n, char* o) { return g_real->xRandomness(g_real, n, o); }
int shim_sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int shim_time(sqlite3_vfs*, double* t) { return g_real->xCurrentTime(g_real, t); }
int shim_error(sqlite3_vfs*, int n, char* o) { return g_real->xGetLastError(g_real, n, o); }
int shim_time64(sqlite3_vfs*, sqlite3_int64* t) { return g_real->xCurrentTimeInt64(g_real, t); }

void install_shim() {
  g_real = sqlite3_vfs_find(nullptr);
  g_methods = sqlite3_io_methods{.iVersion = 2,
                                 .xClose = shim_close,
                                 .xRead = shim_read,
                                 .xWrite = shim_write,
                                 .xTruncate = shim_truncate,
                                 .xSync = shim_sync,
                                 .xFileSize = shim_size,
                                 .xLock = shim_lock,
                                 .xUnlock = shim_unlock,
                                 .xCheckReservedLock = shim_check,
                                 .xFileControl = shim_control,
                                 .xSectorSize = shim_sector,
                                 .xDeviceCharacteristics = shim_characteristics,
                                 .xShmMap = shim_shm_map,
                                 .xShmLock = shim_shm_lock,
                                 .xShmBarrier = shim_shm_barrier,
                                 .xShmUnmap = shim_shm_unmap,
                                 .xFetch = nullptr,
                                 .xUnfetch = nullptr};
  g_shim = *g_real;
  g_shim.iVersion = 2;
  g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_shim.zName = "kelto-stop-shim";
  g_shim.pAppData = nullptr;
  g_shim.xOpen = shim_open;
  g_shim.xDelete = shim_delete;
  g_shim.xAccess = shim_access;
  g_shim.xFullPathname = shim_full;
  g_shim.xRandomness = shim_random;
  g_shim.xSleep = shim_sleep;
  g_shim.xCurrentTime = shim_time;
  g_shim.xGetLastError = shim_error;
  g_shim.xCurrentTimeInt64 = shim_time64;
  sqlite3_vfs_register(&g_shim, 1);
}

std::optional<SqlStep> sql_step(std::string_view text) {
  if (text == "sql_before_write") return SqlStep::before_write;
  if (text == "sql_written") return SqlStep::written;
  if (text == "sql_before_sync") return SqlStep::before_sync;
  if (text == "sql_synced") return SqlStep::synced;
  return std::nullopt;
}

// ------------------------------------------------------------ writers

int refused(std::string_view code) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(code.size()), code.data());
  return 1;
}

int write_lease(const std::filesystem::path& folder) {
  // The vault: a process in a group of its own that dies with this writer.
  const pid_t writer = ::getpid();
  pid_t vault = ::fork();
  if (vault < 0) return refused("fork_failed");
  if (vault == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A writer killed before the request above took effect sends no
    // signal; and a child left behind must not hold the test's output open.
    if (::getppid() != writer) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    for (;;) ::pause();
  }
  ::setpgid(vault, vault);
  auto lease = kelto::managed_process_lease::ManagedProcessLease::persist_vault(folder, vault, vault,
                                                                                "127.0.0.1:1");
  ::kill(vault, SIGKILL);
  return lease ? 0 : refused(lease.error().code());
}

}  // namespace

int main(int argc, char** argv) {
  namespace wus = kelto::wake_up_store;
  if (argc < 4) return 2;
  const std::string_view mode = argv[1];
  const std::string_view step = argv[2];
  if (step != "none") {
    if (auto folder = folder_step(step)) {
      g_folder_stop = *folder;
    } else if (auto sql = sql_step(step)) {
      g_sql_stop = *sql;
    } else {
      return 2;
    }
  }
  kelto::platform::crash_step::set_hook(stop_in_folder_write);
  install_shim();

  if (mode == "status" && argc == 5) {
    kelto::SharedEnvironment env;
    auto written = kelto::runtime_files::write_packaged_runtime_status(env, std::filesystem::path(argv[3]),
                                                                       argv[4], std::nullopt, std::nullopt);
    return written ? 0 : refused(written.error().code());
  }
  if (mode == "token" && argc == 4) {
    auto token = kelto::token_lifecycle::ensure_private_token(argv[3], kelto::runtime_files::generate_hex_token);
    return token ? 0 : refused(token.error().code());
  }
  if (mode == "lease" && argc == 4) return write_lease(argv[3]);
  if ((mode == "claim" || mode == "outcome") && argc == 5) {
    wus::StoreContext context;
    context.data_root = argv[3];
    if (mode == "claim") {
      wus::run_lease::LeaseRequest request{.database_path = argv[4],
                                           .tenant_id = "tenant-a",
                                           .workspace_id = "workspace-a",
                                           .wake_up_run_id = "wur-000000000000000000000001",
                                           .now = "2030-01-01T10:00:00Z",
                                           .worker_id = "worker-1",
                                           .lease_token = kelto::SecretString("token-1"),
                                           .lease_seconds = 60};
      auto claimed = wus::run_lease::persist_run_claim_fenced(context, request);
      return claimed ? 0 : refused(claimed.error().code());
    }
    wus::run_outcome::OutcomeRequest request{.database_path = argv[4],
                                             .tenant_id = "tenant-a",
                                             .workspace_id = "workspace-a",
                                             .wake_up_id = "wu-1",
                                             .wake_up_run_id = "wur-000000000000000000000001",
                                             .worker_id = "worker-1",
                                             .lease_token = kelto::SecretString("token-1"),
                                             .now = "2030-01-01T10:00:30Z",
                                             .attempt_number = 1,
                                             .status = "succeeded",
                                             .wake_up_status = "active"};
    auto stored = wus::run_outcome::persist_run_outcome_with_retry(context, request);
    return stored ? 0 : refused(stored.error().reason_code);
  }
  return 2;
}
