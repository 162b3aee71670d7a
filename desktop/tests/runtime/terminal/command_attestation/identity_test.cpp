#include "runtime/terminal/command_attestation/identity.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_core/sha256.hpp"
#include "runtime/terminal/network_controls/requests.hpp"

namespace kelto::command_attestation::identity {
namespace {

using Stages = std::vector<Stage>;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// ---------------------------------------------------------------- grammar

TEST(ParseStages, SplitsAcceptedCommandLines) {
  struct Case {
    std::string command;
    Stages stages;
  };
  const std::vector<Case> cases = {
      {"ls -l /tmp", {{"ls", "-l", "/tmp"}}},
      {"ls; ", {{"ls"}}},
      {"a | b || c && d; e", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"git log >out.txt", {{"git", "log"}}},
      {"make 2>&1", {{"make"}}},
      {"make 2>>log 2>>&1", {{"make"}}},
      {"sort <in.txt -r", {{"sort", "-r"}}},
      {"make FOO=1", {{"make", "FOO=1"}}},
      {"echo \"a b\"", {{"echo", "a b"}}},
      {"echo 'it''s'", {{"echo", "its"}}},
      {"echo ''", {{"echo", ""}}},
      {"echo 'it'\\''s'", {}},  // a backslash outside quotes is no word character
      {"echo a=b x'='", {{"echo", "a=b", "x="}}},
      {"echo '$HOME' \"|;&\"", {{"echo", "$HOME", "|;&"}}},
      {"time ls", {{"time", "ls"}}},
      {"/usr/bin/time\tls", {{"/usr/bin/time", "ls"}}},
      {"echo '2'>x", {{"echo", "2"}}},  // a quoted 2 is a word, not a descriptor
      {"echo a;", {{"echo", "a"}}},
      {"echo 'caf\xc3\xa9'", {{"echo", "caf\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    auto stages = parse_stages(c.command);
    if (c.stages.empty()) {
      EXPECT_FALSE(stages) << c.command;
      continue;
    }
    ASSERT_TRUE(stages) << c.command;
    EXPECT_EQ(*stages, c.stages) << c.command;
  }
}

TEST(ParseStages, RefusesEverythingOutsideTheGrammar) {
  const std::vector<std::string> refused = {
      "",           " \t ",         "ls;;",        "ls |",          "ls &&",        "ls &",
      "ls |& cat",  "ls ||",        "; ls",        "cat <<EOF",     "echo >|x",     "ls >",
      "ls > ;",     "ls <&3",       "ls <>x",      "ls >>|x",       "ls >&",        "ls >&x",
      "ls >&2x",    "ls > > x",     "FOO=1 make",  "=x",            "ls =x",        "echo \"$HOME\"",
      "echo \"a!\"", "echo \"\\\\\"", "echo \"`id`\"", "echo 'open",  "echo \"open",  "echo $HOME",
      "echo `id`",  "ls *",         "ls ~",        "(ls)",          "ls\n",         "ls\x7f",
      "ls \xc2\x85", "ls \xff",      "sudo ls",     "bash -c x",     "timeout 5 x",  "/usr/bin/env true",
      ". x",        "/bin/sh -c x", "exec ls",     "ls | xargs rm", "command ls",   "'' x",
      "2>x",        "ls #c",
  };
  for (const auto& command : refused) {
    auto stages = parse_stages(command);
    ASSERT_FALSE(stages) << command;
    EXPECT_EQ(stages.error(), kUnavailable);
  }
}

TEST(ParseStages, BoundsStagesWordsAndLength) {
  auto chain = [](int stages) {
    std::string text = "a";
    for (int i = 1; i < stages; ++i) text += " | a";
    return text;
  };
  auto words = [](int count) {
    std::string text = "a";
    for (int i = 1; i < count; ++i) text += " w";
    return text;
  };
  EXPECT_TRUE(parse_stages(chain(16)));
  EXPECT_FALSE(parse_stages(chain(17)));
  EXPECT_TRUE(parse_stages(words(64)));
  EXPECT_FALSE(parse_stages(words(65)));
  // Redirection targets are not words.
  EXPECT_TRUE(parse_stages(words(64) + " >x"));
  EXPECT_TRUE(parse_stages(std::string("ls ") + std::string(4093, 'x')));
  EXPECT_FALSE(parse_stages(std::string("ls ") + std::string(4094, 'x')));
}

// ---------------------------------------------------------------- probe text

TEST(Probe, RecordBracketsEachCommand) {
  std::vector<std::string> commands = {"a", "b"};
  EXPECT_EQ(record("T", "L", commands),
            "{ \\builtin printf '\\036T:L\\037'; a || \\builtin true; b || \\builtin true; "
            "\\builtin printf '\\036T.\\037'; } 2>/dev/null");
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line;
  return all;
}

TEST(Probe, ShellFormsAndQuotedCommandWords) {
  Stages stages = {{"it's"}, {"ls", "-l"}};
  auto bash = joined(probe_lines(false, kToken, stages, "DONE"));
  auto zsh = joined(probe_lines(true, kToken, stages, "DONE"));
  struct Case {
    const std::string& text;
    std::string piece;
    bool present;
  };
  const std::vector<Case> cases = {
      {bash, R"(\builtin type -t -- 'it'\''s' || \builtin true)", true},
      {bash, R"(\builtin type -P -- 'ls' | \/usr/bin/od -An -v -tx1)", true},
      {bash, R"(\builtin shopt -p || \builtin true; \builtin set +o)", true},
      {bash, R"(\builtin declare -F)", true},
      {bash, R"("${PROMPT_COMMAND-}${PS0-}")", true},
      {bash, "whence", false},
      {zsh, R"(\builtin whence -w -- 'it'\''s')", true},
      {zsh, R"(\builtin whence -p -- 'ls' | \/usr/bin/od -An -v -tx1)", true},
      {zsh, R"(\builtin setopt)", true},
      {zsh, R"(${(j::)${(k)saliases}}")", true},
      {zsh, "type -t", false},
      {bash, R"(\/usr/bin/env -0 | \/usr/bin/od -An -v -tx1)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.find(c.piece) != std::string::npos, c.present) << c.piece;
  // Raw marker bytes never appear in the text typed into the shell.
  EXPECT_EQ(bash.find('\x1e'), std::string::npos);
}

TEST(Probe, PacksItemsIntoLinesWithTheCompletionLast) {
  for (int count : {1, 16}) {
    Stages stages(static_cast<std::size_t>(count), Stage{"cmd"});
    auto lines = probe_lines(false, kToken, stages, "COMPLETE");
    std::size_t records = 0;
    for (const auto& line : lines) {
      ASSERT_TRUE(line.ends_with('\n'));
      EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
      EXPECT_LE(line.size(), kMaxLineBytes + 1);
      for (auto at = line.find("} 2>/dev/null"); at != std::string::npos; at = line.find("} 2>/dev/null", at + 1)) {
        ++records;
      }
    }
    EXPECT_EQ(records, 6u + 2u * static_cast<std::size_t>(count));
    EXPECT_TRUE(lines.back().ends_with("; COMPLETE\n") || lines.back() == "COMPLETE\n");
    if (count == 16) {
      EXPECT_GT(lines.size(), 4u);
    }
  }
  // An item over the limit stands on a line of its own.
  Stages long_word = {{std::string(500, 'x')}};
  auto lines = probe_lines(false, kToken, long_word, "C");
  bool alone = false;
  for (const auto& line : lines) {
    if (line.size() > kMaxLineBytes) {
      alone = line.starts_with("{ ") && line.find("} 2>/dev/null; ") == std::string::npos;
    }
  }
  EXPECT_TRUE(alone);
}

// ---------------------------------------------------------------- report

std::string section(std::string_view label, std::string_view body, std::string_view token = kToken) {
  return std::string("\x1e") + std::string(token) + ":" + std::string(label) + "\x1f" + std::string(body) + "\x1e" +
         std::string(token) + ".\x1f";
}

std::string hex_dump(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
    if (i % 16 == 15) out += "\r\n";
  }
  return out + "\r\n";
}

struct Report {
  std::string pid = "4242\r\n";
  std::string options = "himBHs\r\nshopt -u autocd\r\n";
  std::string traps;
  std::string functions;
  std::string hooks;
  std::vector<std::pair<std::string, std::string>> stages = {{"file\r\n", hex_dump("/bin/ls\n")}};
  std::string environment = hex_dump(std::string("HOME=/h\0A=1\0", 12));
  std::string extra;

  [[nodiscard]] std::string text() const {
    std::string out = "prompt$ " + section("pid", pid) + "noise" + section("options", options) +
                      section("traps", traps) + section("functions", functions) + section("hooks", hooks);
    for (const auto& [kind, path] : stages) out += section("kind", kind) + section("path", path);
    return out + section("environment", environment) + extra + "\x1eKELTO_COMMAND:x:y:0\x1f";
  }
};

TEST(ParseReport, ReadsAWellFormedReport) {
  Stages stages = {{"ls", "-l"}};
  auto report = parse_report(false, Report{}.text(), kToken, stages);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->pid, 4242);
  EXPECT_EQ(report->options, "himBHs\nshopt -u autocd\n");
  ASSERT_EQ(report->resolutions.size(), 1u);
  EXPECT_EQ(report->resolutions[0].executable, "/bin/ls");
  EXPECT_EQ(report->environment, std::string("HOME=/h\0A=1\0", 12));
}

TEST(ParseReport, JudgesEachSection) {
  Stages stages = {{"ls"}};
  struct Case {
    const char* what;
    void (*change)(Report&);
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"hooks a single space", [](Report& r) { r.hooks = " "; }, true},
      {"hooks a letter", [](Report& r) { r.hooks = "x"; }, false},
      {"a function", [](Report& r) { r.functions = "declare -f f\r\n"; }, false},
      {"SIGINT ignored", [](Report& r) { r.traps = "trap -- '' SIGINT\r\n\r\ntrap -- '' SIGQUIT\r\n"; }, true},
      {"EXIT with an action", [](Report& r) { r.traps = "trap -- 'rm -f x' EXIT\r\n"; }, false},
      {"a bare trap prefix", [](Report& r) { r.traps = "trap -- '' "; }, false},
      {"pid 1", [](Report& r) { r.pid = "1"; }, false},
      {"pid with a sign", [](Report& r) { r.pid = "+42"; }, false},
      {"pid beyond 32 bits", [](Report& r) { r.pid = "2147483648"; }, false},
      {"pid at the 32-bit limit", [](Report& r) { r.pid = "2147483647"; }, true},
      {"empty pid", [](Report& r) { r.pid = " "; }, false},
      {"alias kind", [](Report& r) { r.stages[0].first = "alias"; }, false},
      {"function kind", [](Report& r) { r.stages[0].first = "function"; }, false},
      {"builtin kind, no path", [](Report& r) { r.stages[0] = {"builtin\r\n", ""}; }, true},
      {"file kind, empty path", [](Report& r) { r.stages[0].second = ""; }, false},
      {"path with a line feed inside", [](Report& r) { r.stages[0].second = hex_dump("/bin/l\ns"); }, false},
      {"odd hexadecimal", [](Report& r) { r.stages[0].second = "2f6"; }, false},
      {"non-hexadecimal environment", [](Report& r) { r.environment = "zz"; }, false},
      {"a stage missing", [](Report& r) { r.stages.clear(); }, false},
      {"a stage too many", [](Report& r) { r.stages.push_back(r.stages[0]); }, false},
      {"a section after the environment", [](Report& r) { r.extra = section("pid", "5"); }, false},
      {"another token's section after the environment", [](Report& r) { r.extra = section("pid", "5", "x"); }, true},
      {"a start marker inside a body", [](Report& r) { r.hooks = std::string("\x1e") + std::string(kToken) + ":"; },
       false},
  };
  for (const auto& c : cases) {
    Report r;
    c.change(r);
    auto report = parse_report(false, r.text(), kToken, stages);
    EXPECT_EQ(report.has_value(), c.accepted) << c.what;
    if (!report) {
      EXPECT_EQ(report.error(), kUnavailable) << c.what;
    }
  }
}

TEST(ParseReport, RefusesBrokenFraming) {
  Stages stages = {{"ls"}};
  auto whole = Report{}.text();
  auto end_marker = std::string("\x1e") + std::string(kToken) + ".\x1f";
  const std::vector<std::string> broken = {
      whole.substr(0, whole.rfind(end_marker)),                             // environment never ended
      std::string("\x1e") + std::string(kToken) + ":pid",                   // label without its US
      whole.substr(whole.find(section("options", Report{}.options))),       // pid missing
      "",                                                                   // nothing at all
  };
  for (const auto& text : broken) EXPECT_FALSE(parse_report(false, text, kToken, stages));
  // Sections framed for another probe are not this report.
  EXPECT_FALSE(parse_report(false, whole, "ffffffffffffffffffffffffffffffff", stages));
}

TEST(ParseReport, ResolvesZshWords) {
  struct Case {
    std::string kind;
    bool accepted;
    bool executable;
  };
  const std::vector<Case> cases = {
      {"ls: command", true, true},  {"ls: hashed", true, true},     {"ls: builtin", true, false},
      {"ls: alias", false, false},  {"ls: function", false, false}, {"ls: reserved", false, false},
      {"lsx: command", false, false}, {"ls:command", false, false},  {"ls: none", false, false},
  };
  for (const auto& c : cases) {
    auto r = resolution(true, "ls", c.kind + "\r\n", hex_dump("/usr/bin/ls\n"));
    ASSERT_EQ(r.has_value(), c.accepted) << c.kind;
    if (r) {
      EXPECT_EQ(r->builtin(), !c.executable) << c.kind;
    }
  }
  EXPECT_EQ(resolution(false, "ls", "file", hex_dump("/bin/ls\n"))->executable, "/bin/ls");
}

TEST(ParseReport, SingleLineAndHexadecimal) {
  EXPECT_EQ(single_line(" \tab c\r\n").value(), "ab c");
  EXPECT_FALSE(single_line(std::string("a\0b", 3)));
  EXPECT_FALSE(single_line("a\rb"));
  EXPECT_FALSE(single_line("\xc3"));
  EXPECT_EQ(decode_hexadecimal(" 4A 6b\r\n").value(), "Jk");
  EXPECT_EQ(decode_hexadecimal("").value(), "");
  EXPECT_FALSE(decode_hexadecimal("4"));
  EXPECT_FALSE(decode_hexadecimal("4g"));
}

TEST(ExecutablePath, MakesAbsoluteWithoutResolvingParents) {
  struct Case {
    const char* path;
    const char* directory;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/ls", "/w", "/usr/bin/ls"},      {"bin/tool", "/w", "/w/bin/tool"},
      {"./bin//./tool", "/w/", "/w/bin/tool"},   {"../tool", "/w/x", "/w/x/../tool"},
      {"//usr///bin/ls", "/w", "/usr/bin/ls"},
  };
  for (const auto& c : cases) EXPECT_EQ(executable_path(c.path, c.directory), c.expected) << c.path;
}

// ---------------------------------------------------------------- environment

std::string env(std::initializer_list<std::string_view> entries) {
  std::string out;
  for (auto entry : entries) out.append(entry).push_back('\0');
  return out;
}

TEST(EnvironmentIdentity, ReplacesSessionValuesByPlaceholders) {
  const std::string root = "/tmp/kelto-terminal-sessions";
  struct Case {
    std::string value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {root + "/s123/x/y", "<kelto-terminal-session>x/y"},
      {root + "/s123", "<kelto-terminal-session>"},
      {root + "/s123/", "<kelto-terminal-session>"},
      {root, root},
      {root + "/", root + "/"},
      {root + "//x", root + "//x"},
      {root + "x/s", root + "x/s"},
      {"http://127.0.0.1:4567", "<kelto-managed-network-proxy>"},
      {"http://127.0.0.1:45678", "http://127.0.0.1:45678"},
  };
  for (const auto& c : cases) {
    auto identity = environment_identity_with_user(env({"V=" + c.value}), root, "http://127.0.0.1:4567", nullptr);
    ASSERT_TRUE(identity) << c.value;
    ASSERT_EQ(identity->size(), 1u);
    EXPECT_EQ((*identity)[0].second, c.expected) << c.value;
  }
}

TEST(EnvironmentIdentity, LeavesOutSortsAndMarksSecrets) {
  UserEnvironmentIdentity user;
  user.chat_id = "chat-1";
  user.secret_markers.push_back({"<kelto-user-secret:r1>", sha256_hex("s3cret").value()});
  auto identity = environment_identity_with_user(
      env({"_=/usr/bin/env", "PWD=/w", "Z=2", "OLDPWD=/", "KELTO_CHAT_ID=chat-1", "TOKEN=s3cret", "", "A=b=c",
           "EMPTY="}),
      std::nullopt, std::nullopt, &user);
  ASSERT_TRUE(identity);
  EnvironmentIdentity expected = {{"A", "b=c"}, {"EMPTY", ""}, {"TOKEN", "<kelto-user-secret:r1>"}, {"Z", "2"}};
  EXPECT_EQ(*identity, expected);
  // Another chat's id stays; without the user identity every value stays.
  auto other = environment_identity_with_user(env({"KELTO_CHAT_ID=chat-2", "TOKEN=s3cret"}), std::nullopt,
                                              std::nullopt, &user);
  EXPECT_EQ(other->front(), (std::pair<std::string, std::string>{"KELTO_CHAT_ID", "chat-2"}));
  auto plain = environment_identity_with_user(env({"TOKEN=s3cret"}), std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(plain->front().second, "s3cret");
}

TEST(EnvironmentIdentity, RefusesMalformedEntries) {
  for (const auto& bad : {env({"A=1", "A=2"}), env({"NOEQUALS"}), env({"=x"})}) {
    auto identity = environment_identity_with_user(bad, std::nullopt, std::nullopt, nullptr);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error(), kUnavailable);
  }
}

// ---------------------------------------------------------------- fingerprint

// The expected digests below were computed by a separate script from the
// byte layout alone (length-prefixed fields, big-endian counts, one-byte
// flags), not by this code.
struct Material {
  Stages stages = {{"ls", "-l", "/tmp"}};
  std::vector<std::optional<std::string>> executables = {"/usr/bin/ls"};
  EnvironmentIdentity environment = {{"HOME", "/home/u"}, {"LANG", "C"}};
  std::string tpb = std::string(64, 'a');
  std::string epd = std::string(64, 'b');
  IdentityMaterial material() const {
    IdentityMaterial m;
    m.command = "ls -l /tmp";
    m.stages = stages;
    m.executables = executables;
    m.shell_path = "/bin/bash";
    m.options = "hB\n";
    m.directory = "/home/u";
    m.environment = environment;
    m.trusted_project_binding = tpb;
    m.effective_policy_digest = epd;
    m.tty = true;
    m.boundary = AgentBoundary::inside;
    m.workspace_root = "/w";
    return m;
  }
};

TEST(Fingerprint, MatchesIndependentlyComputedDigests) {
  Material base;
  EXPECT_EQ(fingerprint(base.material()).value(), "7e91ac9c12482cb8e0edb3e3a3991d7d6654560a37084db13d7f85d92805ca6a");

  ControlsMaterial empty_controls;
  runtime_control::ManagedNetworkPolicy allow_all;
  auto m = base.material();
  m.controls = &empty_controls;
  m.policy = &allow_all;
  EXPECT_EQ(fingerprint(m).value(), "14e14265837c8dd607920bfa89ad27a33995ab5096e33015e74396f1a9c079cd");

  Material full;
  full.stages = {{"cd", "x"}, {"./bin/../tool", "a"}};
  full.executables = {std::nullopt, "/home/u/bin/../tool"};
  ControlsMaterial controls;
  controls.read_binding.emplace();
  for (std::uint8_t i = 0; i < 32; ++i) (*controls.read_binding)[i] = i;
  controls.read_only = true;
  controls.read_roots = std::vector<std::string>{"/r1", "/r2"};
  controls.denied_reads = {"/d"};
  controls.temporary_grants = {std::string(64, 'c')};
  using runtime_control::PathAccess;
  ControlsMaterial::AccessBinding binding;
  binding.semantic_fingerprint.fill(7);
  binding.entries = {{"/f", PathAccess::write}};
  controls.file_access = ControlsMaterial::FileAccess{{{"/f", PathAccess::write}, {"/g", PathAccess::none}}, binding};

  using runtime_control::NetworkDecision;
  runtime_control::ManagedNetworkPolicy policy;
  policy.default_decision = NetworkDecision::ask;
  policy.destinations = {{"b.example", 443, NetworkDecision::allow, false},
                         {"a.example", 80, NetworkDecision::deny, false},
                         {"a.example", 22, NetworkDecision::ask, false},
                         {"10.0.0.5", 8080, NetworkDecision::allow, true}};
  policy.request_mode = runtime_control::RequestMode::read_only;
  runtime_control::NetworkRequestRule rule;
  rule.host = "api.example.com";
  rule.port = 443;
  rule.methods = {"GET"};
  rule.path_prefixes = {"/v1"};
  ASSERT_EQ(network_controls::requests::rule_json(rule),
            R"({"host":"api.example.com","port":443,"methods":["GET"],"path_prefixes":["/v1"]})");
  policy.request_rules = {rule};
  policy.conjuncts.emplace_back().default_decision = NetworkDecision::deny;

  auto f = full.material();
  f.command = "cd x; ./bin/../tool a";
  f.tty = false;
  f.login = true;
  f.deny_network = true;
  f.boundary = AgentBoundary::secrets;
  f.sandbox_root = "/s";
  f.workspace_root = std::nullopt;
  f.controls = &controls;
  f.policy = &policy;
  EXPECT_EQ(fingerprint(f).value(), "896e15a0244fcc3a1c7cd43bc89e77229702bd379039ef1f748ffbfadadd6093");
}

TEST(Fingerprint, EveryInputCounts) {
  Material base;
  const auto reference = fingerprint(base.material()).value();
  std::vector<std::pair<const char*, void (*)(IdentityMaterial&)>> changes = {
      {"command", [](IdentityMaterial& m) { m.command = "ls -l /tmp "; }},
      {"directory", [](IdentityMaterial& m) { m.directory = "/home/v"; }},
      {"options", [](IdentityMaterial& m) { m.options = "hB"; }},
      {"shell", [](IdentityMaterial& m) { m.shell_path = "/bin/zsh"; }},
      {"login", [](IdentityMaterial& m) { m.login = true; }},
      {"boundary", [](IdentityMaterial& m) { m.boundary = AgentBoundary::outside; }},
      {"workspace moved to sandbox", [](IdentityMaterial& m) {
         m.sandbox_root = m.workspace_root;
         m.workspace_root = std::nullopt;
       }},
  };
  for (const auto& [what, change] : changes) {
    auto m = base.material();
    change(m);
    EXPECT_NE(fingerprint(m).value(), reference) << what;
  }
  // A field boundary moved between name and value is another identity.
  Material shifted;
  shifted.environment = {{"HOME", "/home/u"}, {"LANG", "C"}};
  shifted.environment[0] = {"HOM", "E/home/u"};
  EXPECT_NE(fingerprint(shifted.material()).value(), reference);
  // The same policy rules in another order are the same policy.
  runtime_control::ManagedNetworkPolicy one;
  one.destinations = {{"b", 1, {}, false}, {"a", 2, {}, false}};
  auto two = one;
  std::swap(two.destinations[0], two.destinations[1]);
  auto m1 = base.material();
  auto m2 = base.material();
  m1.policy = &one;
  m2.policy = &two;
  EXPECT_EQ(fingerprint(m1).value(), fingerprint(m2).value());
}

}  // namespace
}  // namespace kelto::command_attestation::identity
