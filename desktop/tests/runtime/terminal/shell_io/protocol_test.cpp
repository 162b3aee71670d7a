// The texts typed into agent shells and the recognisers of their markers.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/terminal/command_protocol.hpp"
#include "runtime/terminal/contract.hpp"
#include "runtime/terminal/output.hpp"

namespace kelto::terminal {
namespace {

const std::string kToken = "00112233445566778899aabbccddeeff";
const std::string kKey = command_key("c1");

std::string marker(std::string_view status) {
  return "\x1eKELTO_COMMAND:" + kToken + ":" + kKey + ":" + std::string(status) + "\x1f";
}

TEST(ShellTexts, InitialisationPerShellName) {
  const std::string sh =
      R"(/bin/stty -echo; set -m; PS1=''; PS2=''; if [ -n "${BASH_VERSION-}" ]; then unset HISTFILE; set +o history; else trap ':' INT; fi; printf '\036KELTO_TERMINAL_READY\037')"
      "\n";
  EXPECT_EQ(shell_quiet_init("/bin/sh"), sh);
  EXPECT_EQ(shell_quiet_init("/bin/bash"), "shopt -s expand_aliases; " + sh);
  EXPECT_EQ(shell_quiet_init("/usr/bin/zsh"),
            "unsetopt zle prompt_cr prompt_sp; /bin/stty -echo; printf '\\036KELTO_TERMINAL_READY\\037'\n");
  // Only the exact file name counts.
  EXPECT_EQ(shell_quiet_init("/opt/bash5"), sh);
}

TEST(ShellTexts, QuotingAndOctalForms) {
  EXPECT_EQ(single_quoted("it's"), R"(it'"'"'s)");
  EXPECT_EQ(octal_escaped(std::string("a\n\xff", 3)), R"(\0141\0012\0377)");
  EXPECT_EQ(command_with_persistent_workdir("ls", std::nullopt, "/bin/bash"), "ls");
  EXPECT_EQ(command_with_persistent_workdir("echo 'x'", "/tmp/o'k", "/bin/bash"),
            R"(cd -- '/tmp/o'"'"'k' && eval 'echo '"'"'x'"'"'')");
  EXPECT_EQ(command_key("c1"), "6331");
}

TEST(ShellTexts, PlainWrapper) {
  auto text = shell_completion_wrapper_with_input("/bin/bash", "echo 'a'", kToken, kKey, false);
  const std::string id = kToken + ":" + kKey;
  EXPECT_EQ(text, "__kelto_probe='" + id +
                      R"('; unset __kelto_exit; if [ -n "${BASH_VERSION-}" ]; then PS1='\036KELTO_COMMAND:)" + id +
                      R"(:$?\037'; fi; eval 'echo '"'"'a'"'"'' </dev/null; __kelto_exit=$?; \command -p printf '\036KELTO_COMMAND:%s:%s\037' "$__kelto_probe" "$__kelto_exit"; unset __kelto_probe __kelto_exit; PS1='')"
                      "\n");
  // With terminal input there is no redirection.
  EXPECT_EQ(shell_completion_wrapper_with_input("/bin/bash", "true", kToken, kKey, true).find("</dev/null"),
            std::string::npos);
}

TEST(ShellTexts, WrapperFormByShellAndCommand) {
  auto payload_lines = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char) { return false; }) +
           static_cast<long>(std::count(text.begin(), text.end(), '\n')) - 2;
  };
  struct Case {
    const char* name;
    const char* shell;
    std::string command;
    long pieces;  // -1: the plain form
  } cases[] = {
      {"zsh at 512 bytes", "/usr/bin/zsh", std::string(512, 'x'), -1},
      {"zsh at 513 bytes", "/usr/bin/zsh", std::string(513, 'x'), 5},
      {"zsh with a line feed", "/usr/bin/zsh", "a\nb", 1},
      {"zsh with DEL", "/usr/bin/zsh", "a\x7f", 1},
      {"bash with a line feed", "/bin/bash", "a\nb", -1},
      {"bash at 70000 bytes", "/bin/bash", std::string(70000, 'x'), -1},
      {"sh with a line feed", "/bin/sh", "a\nb", 1},
      {"sh at 513 bytes", "/bin/sh", std::string(513, 'x'), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = shell_completion_wrapper_with_input(c.shell, c.command, kToken, kKey, true);
    if (c.pieces < 0) {
      EXPECT_TRUE(text.starts_with("__kelto_probe='"));
      continue;
    }
    ASSERT_TRUE(text.starts_with("PS1=''; __kelto_command_payload=''\n"));
    EXPECT_EQ(payload_lines(text), c.pieces);
    // Every typed line is short printable text.
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      auto line = std::string_view(text).substr(start, end - start);
      EXPECT_LT(line.size(), 1024u);
      EXPECT_TRUE(std::none_of(line.begin(), line.end(),
                               [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }));
      start = end + 1;
    }
    EXPECT_TRUE(text.ends_with("; unset __kelto_command_payload __kelto_command\n"));
  }
}

TEST(Elevation, DirectSudoForms) {
  struct Case {
    std::string command;
    std::optional<std::string> direct;  // nothing: refused
  } cases[] = {
      {"sudo apt update", "command -p sudo -S -k -- apt update"},
      {"  sudo -u root id", "  command -p sudo -S -k -u root id"},
      {"sudo\tls", "command -p sudo -S -k -- ls"},
      {"sudo\xC2\xA0ls", "command -p sudo -S -k -- ls"},
      {"sudo -u Alice id", "command -p sudo -S -k -u Alice id"},
      {"sudo ls -A", "command -p sudo -S -k -- ls -A"},
      {"sudo -- ls -A", "command -p sudo -S -k -- ls -A"},
      {"sudo 'ls' \"x y\"", "command -p sudo -S -k -- 'ls' \"x y\""},
      {"sudo", std::nullopt},
      {"sudo   ", std::nullopt},
      {"sudoedit /etc/hosts", std::nullopt},
      {"ls; sudo id", std::nullopt},
      // More than one simple command after sudo: the password could reach
      // something other than sudo's prompt.
      {"sudo true; cat", std::nullopt},
      {"sudo true && cat", std::nullopt},
      {"sudo true & cat", std::nullopt},
      {"sudo true | cat", std::nullopt},
      {"sudo tee x < y", std::nullopt},
      {"sudo id > out", std::nullopt},
      {"sudo (cat)", std::nullopt},
      {"sudo echo $(cat)", std::nullopt},
      {"sudo echo `cat`", std::nullopt},
      {"sudo echo $HOME", std::nullopt},
      {"sudo true\ncat", std::nullopt},
      {"sudo true\rcat", std::nullopt},
      // Askpass in any spelling sudo would accept.
      {"sudo -A id", std::nullopt},
      {"sudo -kA id", std::nullopt},
      {"sudo -u root -A id", std::nullopt},
      {"sudo --askpass id", std::nullopt},
      {"sudo --ask id", std::nullopt},
      {"sudo --user root --askpass id", std::nullopt},
      {"sudo '-A' id", std::nullopt},
      {"sudo \\-A id", std::nullopt},
      {"sudo \"-A\" id", std::nullopt},
      {"sudo -[A] id", std::nullopt},
      {"sudo {-A,} id", std::nullopt},
      {"sudo 'unclosed", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto direct = prepare_direct_sudo_command(c.command);
    if (c.direct) {
      ASSERT_TRUE(direct.has_value()) << direct.error();
      EXPECT_EQ(*direct, *c.direct);
    } else {
      EXPECT_EQ(direct.error(), Reason("terminal_elevation_secret_invalid"));
      EXPECT_EQ(sudo_input_guard(c.command, kToken).error(), Reason("terminal_elevation_secret_invalid"));
    }
  }
}

TEST(Elevation, GuardText) {
  auto guarded = sudo_input_guard("sudo id", kToken);
  ASSERT_TRUE(guarded.has_value());
  EXPECT_EQ(*guarded,
            R"(\command eval 'command -p sudo -S -k -- id'; __kelto_sudo_exit=$?; (\command unset __kelto_sudo_ack; \command -p printf '\036KELTO_SUDO_DONE:)" +
                kToken +
                R"(\037'; while IFS= \command read -r __kelto_sudo_ack; do if \command test "$__kelto_sudo_ack" = ')" +
                kToken +
                R"x('; then break; fi; \command unset __kelto_sudo_ack; done); \command eval "\\command unset __kelto_sudo_exit; (\\command exit $__kelto_sudo_exit)")x");
}

TEST(Tokens, FreshAndFailing) {
  auto a = fresh_probe_token();
  auto b = fresh_probe_token();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(std::all_of(a->begin(), a->end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  auto broken = fresh_probe_token([](std::span<std::uint8_t>) { return false; });
  EXPECT_EQ(broken.error(), Reason("terminal_state_unavailable"));
}

TEST(Markers, CompletionIsFoundOnlyWhenWellFormed) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::int32_t> status;
  } cases[] = {
      {"plain", "out" + marker("0"), 0},
      {"spaces around the status", marker(" 0 "), 0},
      {"plus sign", marker("+5"), 5},
      {"negative", marker("-1"), -1},
      {"12 bytes before US", marker("000000000001"), std::nullopt},
      {"11 bytes before US", marker("00000000001"), 1},
      {"out of range", marker("2147483648"), std::nullopt},
      {"letters", marker("1a"), std::nullopt},
      {"empty", marker(""), std::nullopt},
      {"other token", "\x1eKELTO_COMMAND:ffffffffffffffffffffffffffffffff:" + kKey + ":0\x1f", std::nullopt},
      {"other key", "\x1eKELTO_COMMAND:" + kToken + ":6332:0\x1f", std::nullopt},
      {"a malformed one before a good one", marker("x") + marker("4"), 4},
      {"no US yet", "\x1eKELTO_COMMAND:" + kToken + ":" + kKey + ":0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_completion_probe(c.output, kToken, kKey);
    ASSERT_EQ(found.has_value(), c.status.has_value());
    if (found) {
      EXPECT_EQ(found->exit_status, *c.status);
      EXPECT_EQ(c.output.substr(found->end), "");
      EXPECT_EQ(c.output[found->start], '\x1e');
    }
  }
}

TEST(Markers, HeldBackTailAcrossSplitReads) {
  const std::string prefix = "\x1eKELTO_COMMAND:" + kToken + ":" + kKey + ":";
  struct Case {
    const char* name;
    std::string output;
    std::size_t held;
  } cases[] = {
      {"RS and ten characters", "text\x1eKELTO_COMM", 11},
      {"just RS", "text\x1e", 1},
      {"nothing", "text", 0},
      {"whole prefix", "text" + prefix, prefix.size()},
      {"prefix, minus and a digit", "text" + prefix + "-1", prefix.size() + 2},
      {"prefix, digit and a letter", "text" + prefix + "1a", 0},
      {"prefix and a finished marker", "text" + prefix + "1\x1f", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(partial_completion_probe_len(c.output, kToken, kKey), c.held);
  }
  // Feeding a marker a byte at a time: until it is whole it is held back,
  // and no byte of it is ever released.
  std::string out = "before";
  auto whole = marker("0");
  for (std::size_t i = 0; i + 1 < whole.size(); ++i) {
    out.push_back(whole[i]);
    EXPECT_FALSE(find_completion_probe(out, kToken, kKey));
    EXPECT_EQ(partial_completion_probe_len(out, kToken, kKey), i + 1);
  }
}

TEST(Markers, EchoedWrapperLineIsRemoved) {
  auto wrapper = shell_completion_wrapper_with_input("/usr/bin/zsh", "echo hi", kToken, kKey, true);
  std::string output = wrapper + "hi\n" + marker("0");
  EXPECT_TRUE(strip_echoed_probe_wrapper(output, kToken));
  EXPECT_EQ(output, "hi\n" + marker("0"));
  std::string untouched = "no echo here\n" + marker("0");
  EXPECT_FALSE(strip_echoed_probe_wrapper(untouched, kToken));
  // The payload form is removed from its first line on.
  auto payload = shell_completion_wrapper_with_input("/usr/bin/zsh", "a\nb", kToken, kKey, true);
  std::string echoed = "x\n" + payload + "out";
  EXPECT_TRUE(strip_echoed_probe_wrapper(echoed, kToken));
  EXPECT_EQ(echoed, "x\nout");
}

TEST(Contract, ReasonCodes) {
  EXPECT_EQ(reason_code(TerminalError::request_invalid), "terminal_request_invalid");
  EXPECT_EQ(reason_code(TerminalError::missing_session), "missing_session");
  EXPECT_EQ(reason_code(TerminalError::elevation_secret_invalid), "terminal_elevation_secret_invalid");
  EXPECT_EQ(reason_code(TerminalError::boundary_verification_unavailable),
            "terminal_boundary_verification_unavailable");
  EXPECT_EQ(reason_code(TerminalError::status_unavailable), reason_code(TerminalError::command_status_unavailable));
  // Every other index has a text of its own.
  for (std::size_t i = 0; i < kTerminalErrorCount; ++i) {
    auto code = reason_code(static_cast<TerminalError>(i));
    auto back = terminal_error_from_code(code);
    ASSERT_TRUE(back.has_value()) << code;
    EXPECT_EQ(static_cast<std::size_t>(*back), i == 31 ? 30 : i) << code;
  }
  EXPECT_FALSE(terminal_error_from_code("runtime_control_unavailable"));
  EXPECT_EQ(fail(TerminalError::input_failed).error(), Reason("terminal_input_failed"));
}

}  // namespace
}  // namespace kelto::terminal
