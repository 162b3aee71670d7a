#include "runtime/terminal/command_protocol.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "kelto_core/utf8.hpp"
#include "runtime/terminal/command_input.hpp"

namespace kelto::terminal {
namespace {

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view kShInit =
    R"(/bin/stty -echo; set -m; PS1=''; PS2=''; if [ -n "${BASH_VERSION-}" ]; then unset HISTFILE; set +o history; else trap ':' INT; fi; printf '\036KELTO_TERMINAL_READY\037')"
    "\n";
constexpr std::string_view kZshInit =
    R"(unsetopt zle prompt_cr prompt_sp; /bin/stty -echo; printf '\036KELTO_TERMINAL_READY\037')"
    "\n";
constexpr std::string_view kBashInitPrefix = "shopt -s expand_aliases; ";

constexpr std::size_t kPieceBytes = 128;
constexpr std::size_t kPlainZshLimit = 513;

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace

std::expected<std::size_t, int> FdTerminalWriter::write(std::string_view bytes) {
  auto n = ::write(fd_, bytes.data(), bytes.size());
  if (n < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(n);
}

ShellDialect init_dialect(std::string_view shell_path) {
  auto name = file_name(shell_path);
  if (name == "zsh") return ShellDialect::zsh;
  if (name == "bash") return ShellDialect::bash;
  return ShellDialect::sh;
}

bool uses_read_handoff(std::string_view shell_path) { return file_name(shell_path) == "bash"; }

std::string shell_quiet_init(std::string_view shell_path) {
  switch (init_dialect(shell_path)) {
    case ShellDialect::zsh:
      return std::string(kZshInit);
    case ShellDialect::bash:
      return std::string(kBashInitPrefix) + std::string(kShInit);
    case ShellDialect::sh:
      break;
  }
  return std::string(kShInit);
}

Result<std::string> fresh_probe_token() { return fresh_probe_token(system_entropy()); }

Result<std::string> fresh_probe_token(const EntropySource& entropy) {
  auto token = fresh_token(16, entropy);
  if (!token) return fail("terminal_state_unavailable");
  return std::move(*token);
}

std::string command_key(std::string_view command_id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  key.reserve(command_id.size() * 2);
  for (unsigned char c : command_id) {
    key.push_back(kHex[c >> 4]);
    key.push_back(kHex[c & 0x0F]);
  }
  return key;
}

std::string single_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\'') {
      out.append(R"('"'"')");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string octal_escaped(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 5);
  char* at = out.data();
  for (unsigned char c : bytes) {
    at[0] = '\\';
    at[1] = '0';
    at[2] = static_cast<char>('0' + (c >> 6));
    at[3] = static_cast<char>('0' + ((c >> 3) & 7));
    at[4] = static_cast<char>('0' + (c & 7));
    at += 5;
  }
  return out;
}

std::string command_with_persistent_workdir(std::string_view command, std::optional<std::string_view> directory,
                                            std::string_view) {
  if (!directory) return std::string(command);
  return "cd -- '" + single_quoted(*directory) + "' && eval '" + single_quoted(command) + "'";
}

// ---------------------------------------------------------------- elevation

namespace {

bool is_white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
  auto cp = utf8::decode(text, at);
  if (!cp) return false;
  length = cp->length;
  auto v = cp->value;
  return (v >= 0x09 && v <= 0x0D) || v == 0x20 || v == 0x85 || v == 0xA0 || v == 0x1680 ||
         (v >= 0x2000 && v <= 0x200A) || v == 0x2028 || v == 0x2029 || v == 0x202F || v == 0x205F || v == 0x3000;
}

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  std::size_t length = 0;
  while (at < text.size() && is_white_space_at(text, at, length)) at += length;
  return at;
}

// Bytes that would make the text after sudo more than one simple command:
// lists, pipes, redirections, subshells, expansions and line breaks.
constexpr std::string_view kCompoundBytes = ";&|<>()$`\r\n";
// Bytes whose expansion could turn a word into another word (globs, braces,
// tilde): not allowed where sudo still reads its own options.
constexpr std::string_view kExpandingBytes = "*?[]{}~";

// The words of a simple command with their quotes removed; nothing when a
// quote is left open. Expansions are refused before this runs.
std::optional<std::vector<std::string>> shell_words(std::string_view text, std::vector<bool>& expanding) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool word_expands = false;
  std::size_t i = 0;
  auto finish = [&] {
    if (in_word) {
      words.push_back(std::move(word));
      expanding.push_back(word_expands);
    }
    word.clear();
    in_word = false;
    word_expands = false;
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == ' ' || c == '\t' || c == '\v' || c == '\f') {
      finish();
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      auto close = text.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      for (;;) {
        if (i >= text.size()) return std::nullopt;
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < text.size() && (text[i + 1] == '\\' || text[i + 1] == '"')) {
          word.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
    } else if (c == '\\') {
      if (i + 1 >= text.size()) return std::nullopt;
      word.push_back(text[i + 1]);
      i += 2;
    } else {
      if (kExpandingBytes.find(c) != std::string_view::npos) word_expands = true;
      word.push_back(c);
      ++i;
    }
  }
  finish();
  return words;
}

struct LongOption {
  std::string_view name;
  bool takes_argument;
};

// sudo's long options; the short options that take an argument. An option
// abbreviated to any prefix of "askpass" is refused outright.
constexpr std::array<LongOption, 29> kSudoLongOptions = {{
    {"askpass", false},        {"auth-type", true},     {"background", false},      {"bell", false},
    {"close-from", true},      {"chdir", true},         {"preserve-env", false},    {"edit", false},
    {"group", true},           {"set-home", false},     {"help", false},            {"host", false},
    {"login", false},          {"remove-timestamp", false}, {"reset-timestamp", false}, {"list", false},
    {"non-interactive", false}, {"preserve-groups", false}, {"prompt", true},         {"chroot", true},
    {"role", true},            {"stdin", false},        {"shell", false},           {"type", true},
    {"command-timeout", true}, {"other-user", true},    {"user", true},             {"version", false},
    {"validate", false},
}};
constexpr std::string_view kShortWithArgument = "acCDgpRrTtUu";

// Whether sudo could take an askpass option from these words.
bool asks_for_askpass(const std::vector<std::string>& words, const std::vector<bool>& expanding) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& word = words[i];
    // A word that a glob, brace or tilde could turn into an option.
    if (expanding[i]) return true;
    if (word == "--") return false;
    if (word.size() < 2 || word[0] != '-') return false;  // the command: sudo stops reading options
    if (word[1] == '-') {
      std::string_view name = std::string_view(word).substr(2);
      bool attached = false;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        name = name.substr(0, eq);
        attached = true;
      }
      if (name.empty() || std::string_view("askpass").starts_with(name)) return true;
      bool consumes = false;
      for (const auto& option : kSudoLongOptions) {
        if (option.name.starts_with(name) && option.takes_argument) consumes = true;
      }
      if (consumes && !attached) ++i;
      continue;
    }
    // Any short group holding an A is refused, even where the A would be an
    // option's argument: the rule stays simple to check by eye.
    if (word.find('A') != std::string::npos) return true;
    for (std::size_t k = 1; k < word.size(); ++k) {
      char c = word[k];
      if (kShortWithArgument.find(c) != std::string_view::npos) {
        if (k + 1 == word.size()) ++i;  // the argument is the next word
        break;
      }
    }
  }
  return false;
}

}  // namespace

Result<std::string> prepare_direct_sudo_command(std::string_view command) {
  auto start = skip_white_space(command, 0);
  auto prefix = command.substr(0, start);
  auto stripped = command.substr(start);
  if (!stripped.starts_with("sudo")) return fail("terminal_elevation_secret_invalid");
  std::size_t length = 0;
  if (stripped.size() > 4 && !is_white_space_at(stripped, 4, length)) return fail("terminal_elevation_secret_invalid");
  auto rest = stripped.substr(skip_white_space(stripped, 4));
  if (rest.empty()) return fail("terminal_elevation_secret_invalid");
  // One simple command: the password written after it can reach nothing
  // but sudo's own prompt.
  if (rest.find_first_of(kCompoundBytes) != std::string_view::npos) return fail("terminal_elevation_secret_invalid");
  std::vector<bool> expanding;
  auto words = shell_words(rest, expanding);
  if (!words || words->empty() || asks_for_askpass(*words, expanding)) {
    return fail("terminal_elevation_secret_invalid");
  }
  std::string out(prefix);
  out.append(rest.front() == '-' ? "command -p sudo -S -k " : "command -p sudo -S -k -- ");
  out.append(rest);
  return out;
}

Result<std::string> sudo_input_guard(std::string_view command, std::string_view probe_token) {
  auto direct = KELTO_TRY(prepare_direct_sudo_command(command));
  std::string out = R"(\command eval ')";
  out.append(single_quoted(direct));
  out.append(R"('; __kelto_sudo_exit=$?; (\command unset __kelto_sudo_ack; \command -p printf '\036KELTO_SUDO_DONE:)");
  out.append(probe_token);
  out.append(R"(\037'; while IFS= \command read -r __kelto_sudo_ack; do if \command test "$__kelto_sudo_ack" = ')");
  out.append(probe_token);
  out.append(
      R"x('; then break; fi; \command unset __kelto_sudo_ack; done); \command eval "\\command unset __kelto_sudo_exit; (\\command exit $__kelto_sudo_exit)")x");
  return out;
}

// ---------------------------------------------------------------- wrapper

std::string shell_completion_wrapper_with_input(std::string_view shell_path, std::string_view command_text,
                                                std::string_view probe_token, std::string_view command_key,
                                                bool with_input) {
  std::string marker_id(probe_token);
  marker_id.push_back(':');
  marker_id.append(command_key);
  std::string assign = "__kelto_probe='" + marker_id +
                       R"('; unset __kelto_exit; if [ -n "${BASH_VERSION-}" ]; then PS1='\036KELTO_COMMAND:)" +
                       marker_id + R"(:$?\037'; fi; )";
  constexpr std::string_view tail =
      R"(__kelto_exit=$?; \command -p printf '\036KELTO_COMMAND:%s:%s\037' "$__kelto_probe" "$__kelto_exit"; unset __kelto_probe __kelto_exit; PS1='')";
  std::string_view redirect = with_input ? "" : " </dev/null";

  const bool plain = uses_read_handoff(shell_path) ||
                     (command_text.size() < kPlainZshLimit && !has_control_byte(command_text));
  std::string out;
  if (plain) {
    out.reserve(assign.size() + command_text.size() + tail.size() + 32);
    out.append(assign);
    out.append("eval '");
    out.append(single_quoted(command_text));
    out.push_back('\'');
    out.append(redirect);
    out.append("; ");
    out.append(tail);
    out.push_back('\n');
    return out;
  }
  out.reserve(command_text.size() * 6 + assign.size() + tail.size() + 256);
  out.append("PS1=''; __kelto_command_payload=''\n");
  for (std::size_t at = 0; at < command_text.size(); at += kPieceBytes) {
    out.append("__kelto_command_payload=$__kelto_command_payload'");
    out.append(octal_escaped(command_text.substr(at, kPieceBytes)));
    out.append("'\n");
  }
  out.append(assign);
  // zsh's `command` runs the external printf, and Linux limits one argument
  // to 128 KiB: the octal payload of a long command (five bytes a byte) would
  // not fit, so zsh decodes with its own printf.
  if (init_dialect(shell_path) == ShellDialect::zsh) {
    out.append(R"(__kelto_command=$(\builtin printf '%b_' "$__kelto_command_payload"); )");
  } else {
    out.append(R"(__kelto_command=$(\command -p printf '%b_' "$__kelto_command_payload"); )");
  }
  out.append(R"(__kelto_command=${__kelto_command%_}; eval "$__kelto_command")");
  out.append(redirect);
  out.append("; ");
  out.append(tail);
  out.append("; unset __kelto_command_payload __kelto_command\n");
  return out;
}

// ---------------------------------------------------------------- delivery

Status write_persistent_shell_input(TerminalWriter& writer, std::string_view text, std::string_view shell_path,
                                    const SharedOutput& output, std::optional<Deadline> deadline,
                                    std::optional<int> master) {
  if (uses_read_handoff(shell_path)) return write_read_handoff(writer, text, output, deadline, master);
  bool first = true;
  while (!text.empty()) {
    auto cut = text.find('\n');
    auto piece = cut == std::string_view::npos ? text : text.substr(0, cut + 1);
    text.remove_prefix(piece.size());
    // A short pause between lines lets the shell read each one on its own
    // instead of finding several in the terminal's queue at once.
    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    first = false;
    KELTO_TRY_STATUS(write_before_deadline(writer, piece, master.value_or(-1), Deadline::max()));
  }
  return ok();
}

}  // namespace kelto::terminal
