#include "runtime/channel/families/managed/engine_probe.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <unordered_set>

#include "kelto_core/sha256.hpp"
#include "kelto_core/text.hpp"
#include "kelto_core/unique_fd.hpp"

namespace kelto::runtime_control::managed::engine_probe {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65'536;
constexpr std::size_t kPathLimit = 4096;

bool past(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

auto invalid() { return fail(kInventoryInvalid); }
auto timeout() { return fail(kProbeTimeout); }

using text::lower_hex;

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The object's only member of this key; a repeated key makes the document
// ambiguous, so it counts as absent.
const json::Value* only(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& member : object.as_object()) {
    if (member.key != key) continue;
    if (found) return nullptr;
    found = &member.value;
  }
  return found;
}

bool string_equal(const json::Value* value, std::string_view expected) {
  return value && value->is_string() && value->as_string() == expected;
}

bool schema_one(const json::Value* value) { return value && value->to_u64() == std::optional<std::uint64_t>(1); }

Result<json::Value> parse_object(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return invalid();
  return std::move(*value);
}

// Directories proven during one pass (they exist and are not symbolic
// links), so that a walk over thousands of files checks each ancestor once
// instead of once per file. Never kept between calls: every pass proves its
// directories afresh.
using ProvenDirectories = std::unordered_set<std::string>;

bool acceptable_regular(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_nlink == 1 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<struct stat> checked_metadata(const fs::path& path, ProvenDirectories& proven) {
  const std::string& text = path.native();
  if (text.empty()) return invalid();
  struct stat status {};
  for (std::size_t slash = text.find('/', 1); slash != std::string::npos; slash = text.find('/', slash + 1)) {
    if (text[slash - 1] == '/') continue;
    std::string prefix = text.substr(0, slash);
    if (proven.contains(prefix)) continue;
    if (::lstat(prefix.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return invalid();
    proven.insert(std::move(prefix));
  }
  if (::lstat(text.c_str(), &status) != 0 || !acceptable_regular(status)) return invalid();
  return status;
}

class Directory {
 public:
  explicit Directory(const fs::path& path) : dir_(::opendir(path.c_str())) {}
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory() {
    if (dir_) ::closedir(dir_);
  }
  [[nodiscard]] bool open() const { return dir_ != nullptr; }
  // The next entry's name other than "." and "..", none at the end; a read
  // error sets `failed`.
  std::optional<std::string> next(bool& failed) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (!entry) {
        failed = errno != 0;
        return std::nullopt;
      }
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") return std::string(name);
    }
  }

 private:
  DIR* dir_;
};

// Hashes one engine file as a stream, proving along the way that it is the
// file the inventory describes and that it does not change underneath.
Result<FileIdentity> verify_engine_file(const fs::path& path, const InventoryFile& expected, Deadline deadline,
                                        ProvenDirectories& proven) {
  auto before = KELTO_TRY(checked_metadata(path, proven));
  if (static_cast<std::uint64_t>(before.st_size) != expected.size_bytes) return invalid();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return invalid();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino) {
    return invalid();
  }
  Sha256 digest;
  if (!digest.ready()) return invalid();
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    if (past(deadline)) return timeout();
    const ssize_t n = ::read(fd.get(), buffer.get(), kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid();
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > expected.size_bytes) return invalid();
    if (!digest.update(buffer.get(), static_cast<std::size_t>(n))) return invalid();
  }
  if (total != expected.size_bytes) return invalid();
  auto actual = digest.finish();
  if (!actual || *actual != expected.sha256) return invalid();
  auto after = KELTO_TRY(checked_metadata(path, proven));
  if (!same_file_identity(before, after)) return invalid();
  return FileIdentity{path, after};
}

}  // namespace

Result<struct stat> regular_metadata(const fs::path& path) {
  ProvenDirectories proven;
  return checked_metadata(path, proven);
}

bool same_file_identity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_size == b.st_size &&
         same_time(a.st_mtim, b.st_mtim) && same_time(a.st_ctim, b.st_ctim);
}

Result<std::string> read_regular(const fs::path& path, std::uint64_t max_bytes, Deadline deadline) {
  if (past(deadline)) return timeout();
  auto before = KELTO_TRY(regular_metadata(path));
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > max_bytes) return invalid();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return invalid();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      opened.st_size != before.st_size) {
    return invalid();
  }
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid();
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  auto after = KELTO_TRY(regular_metadata(path));
  if (filled != size || after.st_size != before.st_size || !same_time(after.st_mtim, before.st_mtim) ||
      after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
    return invalid();
  }
  if (past(deadline)) return timeout();
  return bytes;
}

Result<std::string> relative_path(std::string_view text) {
  if (text.empty() || text.size() > kPathLimit) return invalid();
  if (text.find_first_of(std::string_view("\0\n\r:\\", 5)) != std::string_view::npos) return invalid();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    const std::string_view segment = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return invalid();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::string(text);
}

namespace {

Result<std::set<std::string>> walk_names(const fs::path& root, Deadline deadline, ProvenDirectories& proven) {
  std::vector<std::pair<fs::path, std::string>> stack{{root, std::string()}};
  std::set<std::string> names;
  std::size_t directories = 0;
  while (!stack.empty()) {
    auto [directory, relative] = std::move(stack.back());
    stack.pop_back();
    if (past(deadline)) return timeout();
    if (directories == kMaxEntries) return invalid();
    ++directories;
    struct stat status {};
    if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return invalid();
    Directory listing(directory);
    if (!listing.open()) return invalid();
    bool failed = false;
    while (auto name = listing.next(failed)) {
      const fs::path path = directory / *name;
      std::string entry_relative = relative.empty() ? *name : relative + "/" + *name;
      struct stat entry {};
      if (::lstat(path.c_str(), &entry) != 0 || S_ISLNK(entry.st_mode)) return invalid();
      if (S_ISDIR(entry.st_mode)) {
        stack.emplace_back(path, std::move(entry_relative));
        continue;
      }
      // The walk came down through proven directories only; the entry
      // itself is what remains to check.
      KELTO_TRY(checked_metadata(path, proven));
      if (relative.empty() && *name == "inventory.json") continue;
      if (names.size() == kMaxEntries) return invalid();
      names.insert(std::move(entry_relative));
    }
    if (failed) return invalid();
  }
  return names;
}

}  // namespace

Result<std::set<std::string>> inventory_names(const fs::path& root, Deadline deadline) {
  ProvenDirectories proven;
  return walk_names(root, deadline, proven);
}

Result<std::string> active_fingerprint(std::string_view bytes) {
  auto document = KELTO_TRY(parse_object(bytes));
  const json::Value* fingerprint = only(document, "engine_fingerprint");
  if (!fingerprint || !fingerprint->is_string()) return invalid();
  return fingerprint->as_string();
}

Result<ActiveRecord> read_active(std::string_view bytes, std::string_view engine_id,
                                 std::string_view engine_fingerprint) {
  auto document = KELTO_TRY(parse_object(bytes));
  const json::Value* fingerprint = only(document, "engine_fingerprint");
  const json::Value* installation = only(document, "installation_id");
  if (!fingerprint || !fingerprint->is_string() || fingerprint->as_string().size() != 64 ||
      fingerprint->as_string() != engine_fingerprint) {
    return invalid();
  }
  if (!installation || !installation->is_string() || !lower_hex(installation->as_string(), 32)) return invalid();
  if (!schema_one(only(document, "schema_version")) || !string_equal(only(document, "engine_id"), engine_id) ||
      !string_equal(only(document, "runtime_target"), kRuntimeTarget)) {
    return invalid();
  }
  return ActiveRecord{fingerprint->as_string(), installation->as_string()};
}

Result<InventoryRecord> read_inventory(std::string_view bytes, std::string_view engine_id) {
  InventoryRecord record;
  record.document = KELTO_TRY(parse_object(bytes));
  const json::Value* files = only(record.document, "files");
  if (!files || !files->is_object() || files->as_object().empty() || files->as_object().size() > kMaxEntries) {
    return invalid();
  }
  json::Value covered = record.document;
  std::erase_if(covered.as_object(), [](const json::Member& member) { return member.key == "engine_fingerprint"; });
  auto text = KELTO_TRY(canonical_ascii(covered));
  auto fingerprint = sha256_hex(text);
  if (!fingerprint) return invalid();
  record.fingerprint = std::move(*fingerprint);

  const json::Value& document = record.document;
  if (!schema_one(only(document, "schema_version")) || !string_equal(only(document, "engine_id"), engine_id) ||
      !string_equal(only(document, "runtime_target"), kRuntimeTarget)) {
    return invalid();
  }
  for (const auto& member : files->as_object()) {
    if (!member.value.is_object()) return invalid();
    const json::Value* size = only(member.value, "size_bytes");
    const json::Value* sha = only(member.value, "sha256");
    if (!size || !size->to_u64() || *size->to_u64() > kEngineFileLimit) return invalid();
    if (!sha || !sha->is_string()) return invalid();
    record.files.push_back(InventoryFile{member.key, *size->to_u64(), sha->as_string()});
  }
  std::ranges::sort(record.files, {}, &InventoryFile::path);
  return record;
}

Result<VerifiedEngineInventory> archive_engine(const fs::path& engine_root, std::span<const std::string_view> candidates,
                                               const ManagedPreparationRequest& request, const fs::path& interpreter,
                                               Deadline deadline) {
  std::optional<std::string_view> chosen;
  std::size_t matches = 0;
  for (const auto engine_id : candidates) {
    const fs::path active = engine_root / engine_id / kRuntimeTarget / "active.json";
    struct stat status {};
    if (::lstat(active.c_str(), &status) != 0) continue;
    auto bytes = KELTO_TRY(read_regular(active, kDocumentLimit, deadline));
    auto fingerprint = active_fingerprint(bytes);
    if (fingerprint && *fingerprint == request.engine_fingerprint) {
      ++matches;
      chosen = engine_id;
    }
  }
  if (matches != 1 || !lower_hex(request.engine_fingerprint, 64)) return invalid();
  const std::string_view engine_id = *chosen;
  const fs::path engine_dir = engine_root / engine_id / kRuntimeTarget;

  VerifiedEngineInventory verified;
  verified.active_path = engine_dir / "active.json";
  verified.active_bytes = KELTO_TRY(read_regular(verified.active_path, kDocumentLimit, deadline));
  auto active = KELTO_TRY(read_active(verified.active_bytes, engine_id, request.engine_fingerprint));
  verified.installation = engine_dir / "installations" / active.installation_id;
  const fs::path inventory_path = verified.installation / "inventory.json";
  auto inventory_bytes = KELTO_TRY(read_regular(inventory_path, kDocumentLimit, deadline));
  auto inventory = KELTO_TRY(read_inventory(inventory_bytes, engine_id));
  if (inventory.fingerprint != request.engine_fingerprint) return invalid();

  ProvenDirectories proven;
  verified.identities.push_back({verified.active_path, KELTO_TRY(checked_metadata(verified.active_path, proven))});
  verified.identities.push_back({inventory_path, KELTO_TRY(checked_metadata(inventory_path, proven))});
  for (const auto& file : inventory.files) {
    if (past(deadline)) return timeout();
    KELTO_TRY(relative_path(file.path));
    auto identity = KELTO_TRY(verify_engine_file(verified.installation / file.path, file, deadline, proven));
    if (!verified.files.insert(file.path).second) return invalid();
    verified.identities.push_back(std::move(identity));
  }
  if (KELTO_TRY(walk_names(verified.installation, deadline, proven)) != verified.files) return invalid();
  if (KELTO_TRY(read_regular(verified.active_path, kDocumentLimit, deadline)) != verified.active_bytes) {
    return invalid();
  }

  const json::Value* executables = only(inventory.document, "executables");
  const json::Value* python = executables && executables->is_object() ? only(*executables, "python") : nullptr;
  if (!python || !python->is_string()) return invalid();
  auto python_path = KELTO_TRY(relative_path(python->as_string()));
  if (!verified.files.contains(python_path) || verified.installation / python_path != interpreter) return invalid();
  if (!string_equal(only(inventory.document, "version"), request.engine_version)) return invalid();
  verified.inventory = std::move(inventory.document);
  return verified;
}

Status revalidate(const VerifiedEngineInventory& verified, Deadline deadline) {
  ProvenDirectories proven;
  for (const auto& identity : verified.identities) {
    if (past(deadline)) return timeout();
    auto now = KELTO_TRY(checked_metadata(identity.path, proven));
    if (!same_file_identity(now, identity.status)) return invalid();
  }
  if (KELTO_TRY(walk_names(verified.installation, deadline, proven)) != verified.files) return invalid();
  if (KELTO_TRY(read_regular(verified.active_path, kDocumentLimit, deadline)) != verified.active_bytes) {
    return invalid();
  }
  return ok();
}

}  // namespace kelto::runtime_control::managed::engine_probe
