#pragma once

// What an agent command line would run in the live shell, condensed into one
// digest. The command line is split by a deliberately small grammar (no
// expansions, no substitutions, no here-documents), so that the shell's own
// answer about each command word is the whole truth about what runs. The
// shell answers a probe text built here; its report is read strictly, and a
// shell whose traps, functions, hooks or aliases could change what a command
// does is refused rather than described. Pure functions: no state, no input
// and output. Every refusal is "terminal_command_attestation_unavailable".

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::command_attestation::identity {

inline constexpr std::string_view kUnavailable = "terminal_command_attestation_unavailable";

inline constexpr std::size_t kMaxCommandBytes = 4096;
inline constexpr std::size_t kMaxStages = 16;
inline constexpr std::size_t kMaxWords = 64;
inline constexpr std::size_t kMaxLineBytes = 400;

// The words of one stage after quote removal; the first is the command word.
using Stage = std::vector<std::string>;

// The state of one split; `parse_stages` is its only user.
struct StageParser {
  std::vector<Stage> stages;
  Stage words;
  std::string word;
  bool has_content = false;
  bool quoted = false;
  bool digits_only = true;
  bool redirect_pending = false;

  Status finish_word();
  Status finish_stage();
};

[[nodiscard]] Result<std::vector<Stage>> parse_stages(std::string_view command);

// One record of the probe: the commands bracketed by the section's start and
// end markers, each allowed to fail, error output discarded.
[[nodiscard]] std::string record(std::string_view token, std::string_view label,
                                 std::span<const std::string> commands);

// The probe as lines of at most 400 bytes (an item longer than that stands
// alone), each ending in a line feed; `completion` is the last item.
[[nodiscard]] std::vector<std::string> probe_lines(bool zsh, std::string_view token, std::span<const Stage> stages,
                                                   std::string_view completion);

// How a command word resolves: a builtin (no path) or an executable with
// the path text the shell reported.
struct Resolution {
  std::optional<std::string> executable;
  [[nodiscard]] bool builtin() const { return !executable; }
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

struct ShellReport {
  std::string options;  // carriage returns removed
  std::vector<Resolution> resolutions;
  std::string environment;  // NAME=VALUE entries, each ended by a zero byte
  std::int32_t pid = 0;
};

// Walks the sections of a report in order; `next_field` takes one.
class SectionIterator {
 public:
  SectionIterator(std::string_view report, std::string_view token);
  // The body of the next section when its label is `label`; the section is
  // consumed either way.
  Result<std::string_view> next_field(std::string_view label);
  // Whether no section is left (a refusal of a malformed section counts as
  // one left).
  [[nodiscard]] Result<bool> at_end();

 private:
  struct Section {
    std::string_view label;
    std::string_view body;
  };
  Result<std::optional<Section>> next();

  std::string_view rest_;
  std::string start_;
  std::string end_;
};

[[nodiscard]] Result<ShellReport> parse_report(bool zsh, std::string_view report, std::string_view token,
                                               std::span<const Stage> stages);
[[nodiscard]] Result<std::string> single_line(std::string_view bytes);
[[nodiscard]] Result<Resolution> resolution(bool zsh, std::string_view word, std::string_view kind_body,
                                            std::string_view path_body);
[[nodiscard]] Result<std::string> decode_hexadecimal(std::string_view text);

// An absolute path with "." and repeated separators dropped; ".." is kept
// as written, never resolved against the file system.
[[nodiscard]] std::string executable_path(std::string_view path, std::string_view working_directory);

// A secret variable of the session's user environment, known only by the
// digest of its value (64 lower-case hexadecimal characters).
struct SecretMarker {
  std::string text;
  std::string value_sha256;
};

struct UserEnvironmentIdentity {
  std::optional<std::string> chat_id;
  std::vector<SecretMarker> secret_markers;
};

using EnvironmentIdentity = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kProxyPlaceholder = "<kelto-managed-network-proxy>";
inline constexpr std::string_view kSessionPlaceholder = "<kelto-terminal-session>";

// The reported environment with per-session values replaced by fixed
// placeholders, sorted by name and value; a name given twice refuses.
[[nodiscard]] Result<EnvironmentIdentity> environment_identity_with_user(
    std::string_view environment, std::optional<std::string_view> temporary_root,
    std::optional<std::string_view> proxy_url, const UserEnvironmentIdentity* user);

using Digest32 = std::array<std::uint8_t, 32>;

// What the command's sandbox controls contribute: the record's fields and
// the bindings attached when the controls were attested.
struct ControlsMaterial {
  struct AccessBinding {
    Digest32 semantic_fingerprint{};
    std::vector<runtime_control::FileAccessRule> entries;
  };
  struct FileAccess {
    std::vector<runtime_control::FileAccessRule> rules;
    std::optional<AccessBinding> binding;
  };

  std::optional<Digest32> read_binding;
  bool read_only = false;
  bool deny_network = false;
  std::optional<std::vector<std::string>> read_roots;
  std::vector<std::string> denied_reads;
  std::vector<std::string> temporary_grants;
  std::optional<FileAccess> file_access;
};

enum class AgentBoundary : std::uint8_t { absent, inside, outside, secrets };

struct IdentityMaterial {
  std::string_view command;
  std::span<const Stage> stages;
  // One per stage: the absolute executable path, or none for a builtin.
  std::span<const std::optional<std::string>> executables;
  std::string_view shell_path;
  std::string_view options;
  std::string_view directory;
  std::span<const std::pair<std::string, std::string>> environment;
  std::string_view trusted_project_binding;
  std::string_view effective_policy_digest;
  bool tty = false;
  bool login = false;
  bool deny_network = false;
  AgentBoundary boundary = AgentBoundary::absent;
  std::optional<std::string_view> sandbox_root;    // canonical
  std::optional<std::string_view> workspace_root;  // canonical
  const ControlsMaterial* controls = nullptr;
  const runtime_control::ManagedNetworkPolicy* policy = nullptr;
};

inline constexpr std::string_view kFingerprintDomain = "kelto-command-semantic-fingerprint-v1";

// 64 lower-case hexadecimal characters; fails only when the digest cannot be
// computed.
[[nodiscard]] Result<std::string> fingerprint(const IdentityMaterial& material);

// Appends length-prefixed fields, big-endian counts and one-byte flags.
class DigestWriter {
 public:
  virtual ~DigestWriter() = default;
  virtual void bytes(std::string_view raw) = 0;
  void field(std::string_view text);
  void count(std::uint64_t n);
  void flag(bool value) { byte(value ? 1 : 0); }
  void byte(std::uint8_t value);
};

void fingerprint_network(DigestWriter& digest, const runtime_control::ManagedNetworkPolicy& policy);

}  // namespace kelto::command_attestation::identity
