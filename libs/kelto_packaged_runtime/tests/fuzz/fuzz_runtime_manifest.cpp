// The packaged runtime manifest as the desktop reads it from the bootstrap
// folder. Its digest is pinned at build time, so a manifest that is not the
// shipped one never gets past the digest; the reader behind the digest is
// fuzzed with the input's own digest, and must never trust a file outside
// the bootstrap folder.
#include <stdlib.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kelto_core/sha256.hpp"
#include "kelto_packaged_runtime/manifest.hpp"

namespace {

namespace fs = std::filesystem;
namespace runtime = kelto::packaged_runtime;

void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A bootstrap folder with the launcher and archive the fixtures name.
const fs::path& bootstrap() {
  static const fs::path* folder = [] {
    char name[] = "/tmp/kelto-fuzz-manifest-XXXXXX";
    if (::mkdtemp(name) == nullptr) __builtin_trap();
    auto* path = new fs::path(fs::path(name) / "bootstrap");
    // The scratch folder goes with the process.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(bootstrap().parent_path(), ignored);
    });
    write_file(*path / "launch_kelto.sh", "#!/bin/sh\nexit 0\n");
    write_file(*path / "payloads" / "arm64" / "kelto-core-runtime.tar.gz", "archive bytes");
    return path;
  }();
  return *folder;
}

bool inside(const fs::path& file, const fs::path& folder) {
  std::error_code error;
  const auto real_file = fs::weakly_canonical(file, error);
  if (error) return false;
  const auto real_folder = fs::weakly_canonical(folder, error);
  if (error) return false;
  auto f = real_file.begin();
  for (auto d = real_folder.begin(); d != real_folder.end(); ++d, ++f) {
    if (f == real_file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const fs::path& folder = bootstrap();
  write_file(folder / "manifest.macos-aarch64.json", text);
  auto digest = kelto::sha256_hex(text);
  if (!digest) return 0;
  (void)runtime::read_manifest(folder, runtime::kDesktopTarget, std::nullopt);
  auto manifest = runtime::read_manifest(folder, runtime::kDesktopTarget, *digest);
  if (manifest && (manifest->target != runtime::kDesktopTarget || manifest->schema_version != 1)) {
    __builtin_trap();
  }
  auto verified = runtime::verify_packaged_runtime_with_manifest_digest(folder, runtime::kDesktopTarget, *digest);
  if (verified && (!inside(verified->launcher_file, folder) || !inside(verified->archive_file, folder))) {
    __builtin_trap();
  }
  (void)runtime::authenticated_node_runtime_identity(folder, runtime::kDesktopTarget, *digest);
  (void)runtime::authenticated_script_runtime_identity(folder, runtime::kDesktopTarget, *digest);
  return 0;
}
