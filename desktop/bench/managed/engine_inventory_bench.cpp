// Verification of an engine installation against the floor measured in the
// same run: plain SHA-256 streaming of the same files in 64 KiB reads (open,
// read to the end, digest), with nothing else checked. Both passes run over
// a warm page cache, alternately, and the best of each is compared.
//
//   kelto-engine-inventory-bench [files] [MiB] [rounds]
//
// The installation is written to a temporary directory and removed at the
// end. Exit status 1 when the verification does not succeed.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "kelto_bench/table.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_test_support/temp_dir.hpp"
#include "runtime/channel/families/managed/engine_probe.hpp"

namespace {

namespace fs = std::filesystem;
namespace fx = kelto::testing::engine_fixture;
namespace probe = kelto::runtime_control::managed::engine_probe;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The floor: every file opened, read in 64 KiB pieces and hashed.
bool stream_all(const std::vector<fs::path>& files) {
  auto buffer = std::make_unique_for_overwrite<char[]>(65'536);
  for (const auto& path : files) {
    kelto::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    kelto::Sha256 digest;
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer.get(), 65'536);
      if (n < 0) return false;
      if (n == 0) break;
      digest.update(buffer.get(), static_cast<std::size_t>(n));
    }
    if (!digest.finish()) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int file_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  const std::uint64_t total = (argc > 2 ? std::max(1, std::atoi(argv[2])) : 300) * (1ull << 20);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  kelto::testing::TempDir dir;
  fx::EngineSpec spec;
  spec.files.clear();
  fx::BuiltEngine built = fx::engine_paths(dir / "engines", spec);
  fx::FileRecords records;
  std::vector<fs::path> paths;
  std::mt19937_64 random(7);
  // Sizes spread around the mean, as in a real installation where a few
  // large libraries sit among many small modules.
  std::vector<std::uint64_t> sizes(static_cast<std::size_t>(file_count));
  std::uint64_t weight = 0;
  for (auto& size : sizes) weight += (size = 1 + random() % 1000);
  std::string content;
  for (int i = 0; i < file_count; ++i) {
    const std::string relative = i == 0 ? spec.python : "lib/pkg" + std::to_string(i % 37) + "/m" + std::to_string(i);
    content.resize(sizes[static_cast<std::size_t>(i)] * total / weight);
    for (std::size_t k = 0; k < content.size(); k += 8) content[k] = static_cast<char>(random());
    fx::write_file(built.installation / relative, content, fs::perms(i == 0 ? 0755 : 0644));
    records[relative] = {content.size(), fx::hex_sha256(content)};
    paths.push_back(built.installation / relative);
  }
  fx::write_documents(built, spec, records);
  std::uint64_t bytes = 0;
  for (const auto& [path, record] : records) bytes += record.first;
  std::sort(paths.begin(), paths.end());

  const auto request = fx::system_one_request(built.fingerprint);
  const std::vector<std::string_view> candidates{spec.engine_id};
  if (!stream_all(paths)) return 1;  // warms the page cache
  double floor = 1e300;
  double verify = 1e300;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    if (!stream_all(paths)) return 1;
    floor = std::min(floor, seconds_since(start));
    start = Clock::now();
    auto verified = probe::archive_engine(dir / "engines", candidates, request, built.interpreter,
                                          Clock::now() + std::chrono::minutes(10));
    verify = std::min(verify, seconds_since(start));
    if (!verified) {
      std::fprintf(stderr, "verification failed: %s\n", verified.error().code().c_str());
      return 1;
    }
  }
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%d files, %.1f MiB, best of %d\n", file_count, mib, rounds);
  std::printf("%-34s: %9.1f MiB/s\n", "SHA-256 streaming, 64 KiB reads", mib / floor);
  std::printf("%-34s: %9.1f MiB/s\n", "engine inventory verification", mib / verify);
  std::printf("%-34s: %9.2f (goal >= 0.80)\n", "ratio", floor / verify);
  // A share of the floor's throughput, as its goal is stated.
  kelto::bench::row("engine inventory verification", kelto::bench::rate(mib / verify, "MiB/s"),
                    kelto::bench::rate(mib / floor, "MiB/s"), floor / verify, kelto::bench::at_least(floor / verify, 0.8));
  return 0;
}
