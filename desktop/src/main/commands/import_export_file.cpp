#include "main/commands/import_export_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "kelto_core/secret.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::credential_commands {

namespace {

constexpr std::string_view kUnavailable = "credential_import_export_unavailable";
constexpr std::string_view kSizeInvalid = "credential_import_export_size_invalid";
constexpr std::size_t kChunkBytes = 64 * 1024;

Result<ImportSource> source_of(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.empty()) return fail(kUnavailable);
  extension.erase(0, 1);  // the dot
  std::ranges::transform(extension, extension.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (extension == "csv") return ImportSource::browser_password_csv;
  if (extension == "zip") return ImportSource::safari_export_zip;
  return fail(kUnavailable);
}

}  // namespace

WipedBytes& WipedBytes::operator=(WipedBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::exchange(other.bytes_, {});
  }
  return *this;
}

void WipedBytes::append(std::span<const std::uint8_t> more) {
  if (bytes_.size() + more.size() > bytes_.capacity()) {
    // Growing through a fresh buffer, so that no unwiped copy is freed.
    std::vector<std::uint8_t> grown;
    grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + more.size()));
    grown.assign(bytes_.begin(), bytes_.end());
    wipe();
    bytes_ = std::move(grown);
  }
  bytes_.insert(bytes_.end(), more.begin(), more.end());
}

void WipedBytes::wipe() noexcept {
  if (bytes_.capacity() > 0) secure_wipe(bytes_.data(), bytes_.capacity());
  bytes_.clear();
}

Result<ImportExportFile> read_import_export(const std::filesystem::path& chosen) {
  if (chosen.empty() || !chosen.is_absolute()) return fail(kUnavailable);
  const auto source = KELTO_TRY(source_of(chosen));

  // Not blocking on open: a named pipe chosen as the export is refused by
  // its type below instead of waiting for a writer.
  UniqueFd fd(::open(chosen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(kUnavailable);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(kUnavailable);
  if (!S_ISREG(info.st_mode) || info.st_size < 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxImportExportBytes) {
    return fail(kSizeInvalid);
  }

  // One byte past the limit tells a file that grew while it was read.
  constexpr std::size_t kReadLimit = kMaxImportExportBytes + 1;
  ImportExportFile file{source, WipedBytes(static_cast<std::size_t>(info.st_size))};
  std::array<std::uint8_t, kChunkBytes> chunk{};
  bool failed = false;
  while (file.bytes.size() < kReadLimit) {
    const std::size_t want = std::min(chunk.size(), kReadLimit - file.bytes.size());
    const ssize_t got = ::read(fd.get(), chunk.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      break;
    }
    if (got == 0) break;
    file.bytes.append(std::span<const std::uint8_t>(chunk.data(), static_cast<std::size_t>(got)));
  }
  secure_wipe(chunk.data(), chunk.size());
  if (failed) return fail(kUnavailable);
  if (file.bytes.size() == 0 || file.bytes.size() > kMaxImportExportBytes) return fail(kSizeInvalid);
  return file;
}

}  // namespace kelto::credential_commands
