#include "runtime/channel/families/managed/source_digests.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "kelto_core/sha256.hpp"
#include "kelto_core/unique_fd.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/channel/families/managed/development_tools.hpp"

namespace kelto::runtime_control::managed::source_digests {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAppModule = "kelto/server/app.py";
constexpr std::size_t kReadPiece = 65536;
// Paths the coverage and release tooling rewrite on every run: they would
// make every checkout differ from the one the backend was started from.
constexpr std::array<std::string_view, 2> kExcludedPaths = {"g-suite_mcp/coverage_google_tools.json",
                                                             "mcp-store/obs/release-manifest.json"};
constexpr std::string_view kExcludedPrefix = "apps/chrome-extension/coverage/";
// git's answers other than the file list are short.
constexpr std::size_t kMaxGitAnswer = std::size_t{1} << 20;

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Feeds everything the descriptor still holds, in pieces of one reused
// buffer.
bool feed_contents(int fd, Sha256& digest, std::vector<char>& buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!digest.update(buffer.data(), static_cast<std::size_t>(n))) return false;
  }
}

bool utf8_throughout(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::string: return utf8::valid(value.as_string());
    case json::Kind::array:
      return std::all_of(value.as_array().begin(), value.as_array().end(), utf8_throughout);
    case json::Kind::object:
      return std::all_of(value.as_object().begin(), value.as_object().end(), [](const json::Member& m) {
        return utf8::valid(m.key) && utf8_throughout(m.value);
      });
    default: return true;
  }
}

bool excluded(std::string_view path) {
  return std::find(kExcludedPaths.begin(), kExcludedPaths.end(), path) != kExcludedPaths.end() ||
         path.starts_with(kExcludedPrefix);
}

bool leaves_repository(std::string_view path) {
  if (path.starts_with('/')) return true;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (path.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// One listed path's entry after its name: what lies at it now.
Status feed_entry(const fs::path& repository_root, const std::string& path, Sha256& digest,
                  std::vector<char>& buffer) {
  const fs::path full = repository_root / path;
  struct stat facts{};
  if (::lstat(full.c_str(), &facts) != 0) {
    // A parent that became a file hides the path as well as its removal.
    if (errno != ENOENT && errno != ENOTDIR) return fail(kInvalid);
    digest.update(std::string_view("missing\0", 8));
  } else if (S_ISLNK(facts.st_mode)) {
    std::string target(static_cast<std::size_t>(facts.st_size) + 1, '\0');
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    // A link rewritten to a longer target since it was looked at.
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail(kInvalid);
    target.resize(static_cast<std::size_t>(n));
    digest.update(std::string_view("symlink\0", 8));
    digest.update(target);
  } else if (S_ISREG(facts.st_mode)) {
    // Non-blocking: a pipe put in the file's place must not hold the read.
    UniqueFd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat opened{};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != facts.st_dev || opened.st_ino != facts.st_ino) {
      return fail(kInvalid);
    }
    if ((facts.st_mode & S_IXUSR) != 0) {
      digest.update(std::string_view("executable\0", 11));
    } else {
      digest.update(std::string_view("file\0", 5));
    }
    if (!feed_contents(fd.get(), digest, buffer)) return fail(kInvalid);
  } else {
    digest.update(std::string_view("missing\0", 8));
  }
  digest.update(std::string_view("\0", 1));
  return ok();
}

Result<std::string> run_git(const GitCommand& git, std::initializer_list<std::string_view> args,
                            std::size_t max_output) {
  std::vector<std::string> argv = git.leading_args;
  argv.insert(argv.end(), args.begin(), args.end());
  auto output = development_tools::run_captured(
      git.program, argv, git.environment, development_tools::RunLimits{.max_output = max_output});
  if (!output || output->exit_status != 0) return fail(kInvalid);
  return std::move(output->standard_output);
}

}  // namespace

std::string hex_digest(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

Result<std::string> sha256_bytes(std::string_view bytes) {
  auto digest = sha256_hex(bytes);
  if (!digest) return fail(kInvalid);
  return std::move(*digest);
}

Result<std::string> sha256_regular_file(const fs::path& path) {
  struct stat before{};
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return fail(kInvalid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return fail(kInvalid);
  // The file opened must be the one looked at, not one put in its place.
  struct stat opened{};
  if (::fstat(fd.get(), &opened) != 0 || !same_file_state(before, opened)) return fail(kInvalid);
  Sha256 digest;
  std::vector<char> buffer(kReadPiece);
  if (!feed_contents(fd.get(), digest, buffer)) return fail(kInvalid);
  struct stat after{};
  if (::lstat(path.c_str(), &after) != 0 || !same_file_state(before, after)) return fail(kInvalid);
  auto text = digest.finish();
  if (!text) return fail(kInvalid);
  return std::move(*text);
}

Result<std::string> json_digest(const json::Value& value) {
  if (!utf8_throughout(value)) return fail("json_text_not_utf8");
  auto text = json::write_sorted(value, json::SortedWriteOptions{.escape_from = 0x80, .allow_fractional = false});
  if (!text) return std::unexpected(text.error());
  return sha256_bytes(*text);
}

Result<std::string> json_digest(const std::vector<std::string>& texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const auto& text : texts) array.emplace_back(text);
  return json_digest(json::Value(std::move(array)));
}

Result<std::string> json_digest(const std::map<std::string, std::string>& texts) {
  json::Value object = json::Object{};
  for (const auto& [name, text] : texts) object.push(name, text);
  return json_digest(object);
}

Result<std::string> source_module_binding_digest(const fs::path& source_directory, const fs::path& module) {
  std::error_code ec;
  const auto canonical_source = fs::canonical(source_directory, ec);
  if (ec) return fail(kInvalid);
  const auto canonical_module = fs::canonical(module, ec);
  if (ec || canonical_module != canonical_source / kAppModule) return fail(kInvalid);
  struct stat facts{};
  if (::lstat(module.c_str(), &facts) != 0 || !S_ISREG(facts.st_mode)) return fail(kInvalid);
  auto contents = KELTO_TRY(sha256_regular_file(module));
  auto source_root = KELTO_TRY(sha256_bytes(canonical_source.native()));
  json::Value record = json::Object{};
  record.push("device", static_cast<std::uint64_t>(facts.st_dev));
  record.push("inode", static_cast<std::uint64_t>(facts.st_ino));
  record.push("owner", static_cast<std::uint64_t>(facts.st_uid));
  record.push("sha256", std::move(contents));
  record.push("source_root", std::move(source_root));
  auto digest = json_digest(record);
  if (!digest) return fail(kInvalid);
  return digest;
}

GitCommand source_git_command(const fs::path& repository_root, fs::path program) {
  GitCommand git{std::move(program), {"-C", repository_root.string()}, Environment{}};
  git.environment.set("PATH", "/usr/bin:/bin");
  return git;
}

Result<std::string> parse_commit(std::string_view output) {
  auto commit = trim_unicode_whitespace(output);
  if (!commit) return fail(kInvalid);
  const bool hex = std::all_of(commit->begin(), commit->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (commit->size() != 40 || !hex) return fail(kInvalid);
  return std::move(*commit);
}

Result<std::vector<std::string>> parse_file_list(std::string_view output) {
  if (output.size() > kMaxFileList) return fail(kInvalid);
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) {
      auto path = output.substr(start, end - start);
      if (leaves_repository(path)) return fail(kInvalid);
      paths.emplace_back(path);
    }
    start = end + 1;
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

Result<std::string> compute_source_checkout_digest(const GitCommand& git, const fs::path& repository_root) {
  auto commit = KELTO_TRY(parse_commit(KELTO_TRY(run_git(git, {"rev-parse", "HEAD"}, kMaxGitAnswer))));
  // One byte past the bound tells an oversized list from one just at it.
  auto listing = KELTO_TRY(run_git(git, {"ls-files", "-co", "--exclude-standard", "-z"}, kMaxFileList + 1));
  auto paths = KELTO_TRY(parse_file_list(listing));

  Sha256 digest;
  digest.update(std::string_view("kelto-checkout-digest-v1\0", 25));
  digest.update(commit);
  digest.update(std::string_view("\0", 1));
  std::vector<char> buffer(kReadPiece);
  for (const auto& path : paths) {
    if (excluded(path)) continue;
    digest.update(path);
    digest.update(std::string_view("\0", 1));
    KELTO_TRY(feed_entry(repository_root, path, digest, buffer));
  }
  auto text = digest.finish();
  if (!text) return fail(kInvalid);
  return std::move(*text);
}

Result<std::string> compute_source_checkout_digest(const fs::path& repository_root) {
  return compute_source_checkout_digest(source_git_command(repository_root), repository_root);
}

}  // namespace kelto::runtime_control::managed::source_digests

namespace kelto::runtime_control::managed {

namespace {

class SystemSourceDigests final : public SourceDigests {
 public:
  Result<std::string> sha256_regular_file(const std::filesystem::path& path) override {
    return source_digests::sha256_regular_file(path);
  }
  Result<std::string> sha256_bytes(std::string_view bytes) override { return source_digests::sha256_bytes(bytes); }
  Result<std::string> json_digest_of_texts(const std::vector<std::string>& texts) override {
    return invalid_on_failure(source_digests::json_digest(texts));
  }
  Result<std::string> json_digest_of_map(const std::map<std::string, std::string>& texts) override {
    return invalid_on_failure(source_digests::json_digest(texts));
  }
  Result<std::string> source_module_binding_digest(const std::filesystem::path& source,
                                                   const std::filesystem::path& module) override {
    return source_digests::source_module_binding_digest(source, module);
  }
  Result<std::string> compute_source_checkout_digest(const std::filesystem::path& root) override {
    return source_digests::compute_source_checkout_digest(root);
  }

 private:
  static Result<std::string> invalid_on_failure(Result<std::string> digest) {
    if (!digest) return fail(source_digests::kInvalid);
    return digest;
  }
};

}  // namespace

std::shared_ptr<SourceDigests> make_source_digests() { return std::make_shared<SystemSourceDigests>(); }

}  // namespace kelto::runtime_control::managed
