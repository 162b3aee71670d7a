// Replays a fuzz target's seed corpus and saved findings:
//   <program> <target> <corpus dir> <findings dir>
// Every regular file of both folders is one input (a missing folder holds
// none); the empty input always runs. A crash or a sanitizer report ends the
// program, which fails the test and names the input on standard error first.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kelto_test_support/fuzz_replay.hpp"

namespace {

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::ranges::sort(files);
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <target> <corpus dir> <findings dir>\n", argv[0]);
    return 2;
  }
  const kelto::testing::FuzzEntry* entry = nullptr;
  for (std::size_t i = 0; i < kelto::testing::kFuzzEntryCount; ++i) {
    if (std::strcmp(kelto::testing::kFuzzEntries[i].name, argv[1]) == 0) entry = &kelto::testing::kFuzzEntries[i];
  }
  if (entry == nullptr) {
    std::fprintf(stderr, "no fuzz target %s here\n", argv[1]);
    return 2;
  }
  if (entry->initialize != nullptr) entry->initialize(&argc, &argv);

  entry->run(nullptr, 0);
  std::size_t replayed = 1;
  for (const char* folder : {argv[2], argv[3]}) {
    for (const auto& path : inputs_in(folder)) {
      std::ifstream in(path, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      std::fprintf(stderr, "replaying %s\n", path.c_str());
      // A copy of exactly the input's size, so that a read past its end is
      // caught by the sanitizers as it would be under the fuzzer.
      std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
      entry->run(data.empty() ? nullptr : data.data(), data.size());
      ++replayed;
    }
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], replayed);
  return 0;
}
