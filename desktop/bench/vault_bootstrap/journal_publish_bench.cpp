// Times one content-free journal publication of a 200-byte record against
// the floor of the system calls it cannot do without (create the temporary,
// write, fsync it, link it into place, unlink the temporary, fsync the
// folder), over fresh record names in one folder. Prints the median and the
// 90th percentile in microseconds and the ratio of the medians. The folder
// is KELTO_BENCH_DIR when set (a disk-backed folder shows the fsync cost),
// else a temporary folder.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelto_core/files.hpp"
#include "kelto_platform/content_free_journal.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_test_support/temp_dir.hpp"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

constexpr int kRuns = 400;

std::string name_of(int i, char suffix) {
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016x", i);
  return std::string(48, 'a') + digits + "." + suffix + ".json";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

bool bare_publish(int folder, const std::string& name, const std::string& bytes) {
  std::string temporary = "." + name + ".tmp-0123456789abcdef0123456789abcdef";
  int fd = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = kelto::files::write_all(fd, bytes) && ::fsync(fd) == 0 &&
            ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0 &&
            ::unlinkat(folder, temporary.c_str(), 0) == 0 && ::fsync(folder) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int main() {
  kelto::testing::TempDir temp;
  fs::path base = temp.path();
  if (const char* dir = std::getenv("KELTO_BENCH_DIR")) base = fs::path(dir) / ("journal-bench-" + std::to_string(::getpid()));
  auto journal = kelto::platform::ContentFreeJournal::open(base / "journal");
  auto bare_folder = kelto::platform::ContentFreeJournal::open(base / "bare");
  if (!journal || !bare_folder) {
    std::fprintf(stderr, "cannot open the folders\n");
    return 1;
  }
  const std::string bytes(200, 'r');
  std::vector<double> published;
  std::vector<double> floor;
  for (int i = 0; i < kRuns; ++i) {
    // Alternating keeps the two on the same footing as the folders grow.
    auto t0 = steady_clock::now();
    if (!journal->publish(name_of(i, '0'), bytes)) {
      std::fprintf(stderr, "publish failed\n");
      return 1;
    }
    auto t1 = steady_clock::now();
    if (!bare_publish(bare_folder->anchor(), name_of(i, '0'), bytes)) {
      std::fprintf(stderr, "bare publish failed\n");
      return 1;
    }
    auto t2 = steady_clock::now();
    published.push_back(duration<double, std::micro>(t1 - t0).count());
    floor.push_back(duration<double, std::micro>(t2 - t1).count());
  }
  std::printf("journal publish: median %.1f us, p90 %.1f us\n", percentile(published, 0.5), percentile(published, 0.9));
  std::printf("bare system calls (floor): median %.1f us, p90 %.1f us\n", percentile(floor, 0.5),
              percentile(floor, 0.9));
  const double ratio = percentile(published, 0.5) / percentile(floor, 0.5);
  std::printf("ratio of medians: %.2fx (goal <= 1.3x)\n", ratio);
  kelto::bench::row("journal publish (median)", kelto::bench::microseconds(percentile(published, 0.5)),
                    kelto::bench::microseconds(percentile(floor, 0.5)), ratio, kelto::bench::at_most(ratio, 1.3));
  if (std::getenv("KELTO_BENCH_DIR")) fs::remove_all(base);
  return 0;
}
