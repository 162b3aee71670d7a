// Attestation tickets end to end in real bash and zsh on a pseudo-terminal:
// prepared against the live shell and the command policy registry, consumed
// once, refused when the shell, the ticket or the registration no longer
// hold.
#include "runtime/terminal/command_attestation/attestation.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kelto_core/sha256.hpp"
#include "pty_shell.hpp"
#include "runtime/terminal/network_proxy/continuation.hpp"

namespace kelto::command_attestation {
namespace {

namespace fs = std::filesystem;
using network_policy::CommandPolicyRegistry;
using runtime_control::CommandNetworkOwner;
using runtime_control::NetworkDecision;
using testing::PtyShell;

std::string hex_id(unsigned n) {
  std::string text(64, '0');
  for (int at = 63; at >= 0 && n != 0; --at, n >>= 4) text[static_cast<std::size_t>(at)] = "0123456789abcdef"[n & 15];
  return text;
}

const std::string kOwnerRevision = hex_id(7);

// The owner revision of the command controls, as the terminal helper would
// give it; a test changes or withdraws it.
class FixedLaunch final : public runtime_control::TerminalLaunchServices {
 public:
  std::optional<std::string> command_controls_owner_revision(std::string_view session_id) override {
    asked.emplace_back(session_id);
    return revision;
  }
  void remember_launch_resources(std::string_view, const runtime_control::CommandResources&) override {}

  std::optional<std::string> revision = kOwnerRevision;
  std::vector<std::string> asked;
};

CommandNetworkOwner owner() {
  return {.profile_id = "profile", .account_id = "account", .tenant_id = "tenant", .workspace_id = "workspace"};
}

CommandAttestationBinding binding() {
  CommandAttestationBinding b;
  b.owner = owner();
  b.chat_id = "chat";
  b.runtime_session_id = "runtime";
  b.native_owner_revision = kOwnerRevision;
  b.trusted_project_binding = hex_id(1);
  b.effective_policy_digest = hex_id(2);
  b.policy_revision = 1;
  b.terminal_generation = 1;
  b.run_id = "run";
  b.call_id = "call";
  b.command_id = "command";
  return b;
}

TerminalStartRequest request(std::string command = "ls -l") {
  TerminalStartRequest r;
  r.start.terminal_session_id = "terminal";
  r.start.terminal_id = "terminal-1";
  r.start.session_generation = 1;
  r.start.command_id = "command";
  r.start.command = std::move(command);
  r.start.shell = "bash";
  r.start.run_id = "run";
  return r;
}

CommandNetworkAdmission admission(NetworkDecision decision = NetworkDecision::allow) {
  CommandNetworkAdmission a;
  a.owner = owner();
  a.runtime_session_id = "runtime";
  a.native_owner_revision = kOwnerRevision;
  a.terminal_session_id = "terminal";
  a.terminal_generation = 1;
  a.run_id = "run";
  a.command_id = "command";
  a.policy_revision = 1;
  a.policy.default_decision = decision;
  return a;
}

// ---------------------------------------------------------------- records

TEST(AttestationBinding, ValidatesItsFieldsAndTheStartRequest) {
  struct Case {
    const char* name;
    std::function<void(CommandAttestationBinding&, TerminalStartRequest&)> change;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"as built", [](auto&, auto&) {}, true},
      {"chat id of 256 bytes", [](auto& b, auto&) { b.chat_id = std::string(256, 'c'); }, true},
      {"chat id beyond ASCII", [](auto& b, auto&) { b.chat_id = "ch\xc3\xa4t"; }, true},
      {"chat id of 257 bytes", [](auto& b, auto&) { b.chat_id = std::string(257, 'c'); }, false},
      {"tab in chat id", [](auto& b, auto&) { b.chat_id = "ch\tat"; }, false},
      {"delete in call id", [](auto& b, auto&) { b.call_id = "ca\x7fll"; }, false},
      {"empty runtime session id", [](auto& b, auto&) { b.runtime_session_id.clear(); }, false},
      {"upper-case owner revision", [](auto& b, auto&) { b.native_owner_revision[5] = 'A'; }, false},
      {"short project binding", [](auto& b, auto&) { b.trusted_project_binding.pop_back(); }, false},
      {"policy digest not hex", [](auto& b, auto&) { b.effective_policy_digest[0] = 'g'; }, false},
      {"owner profile empty", [](auto& b, auto&) { b.owner.profile_id.clear(); }, false},
      {"owner tenant padded", [](auto& b, auto&) { b.owner.tenant_id = " tenant"; }, false},
      {"request run differs", [](auto&, auto& r) { r.start.run_id = "other"; }, false},
      {"request without run", [](auto&, auto& r) { r.start.run_id.reset(); }, false},
      {"request without command id", [](auto& b, auto& r) {
         b.command_id = "command";
         r.start.command_id.clear();
       }, false},
      {"request command differs", [](auto&, auto& r) { r.start.command_id = "other"; }, false},
  };
  for (const auto& c : cases) {
    auto b = binding();
    auto r = request();
    c.change(b, r);
    auto checked = validate_binding(b, r);
    EXPECT_EQ(checked.has_value(), c.valid) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error(), kRequestInvalid) << c.name;
    }
  }
}

TEST(AttestationBinding, OwnerRevisionNeedsABoundedIdAndQualifiedControls) {
  FixedLaunch launch;
  EXPECT_EQ(command_attestation_owner_revision(launch, "runtime").value(), kOwnerRevision);
  for (std::string id : {std::string(), std::string(257, 'r'), std::string("run\ntime")}) {
    auto revision = command_attestation_owner_revision(launch, id);
    ASSERT_FALSE(revision);
    EXPECT_EQ(revision.error(), kRequestInvalid);
  }
  EXPECT_EQ(launch.asked, std::vector<std::string>{"runtime"});
  launch.revision = "not-a-revision";
  EXPECT_EQ(command_attestation_owner_revision(launch, "runtime").error(), kAttestationUnavailable);
  Unavailable<runtime_control::TerminalLaunchServices> unqualified;
  EXPECT_EQ(command_attestation_owner_revision(unqualified, "runtime").error(), kAttestationUnavailable);
}

TEST(AttestationRecords, EqualityCoversEveryField) {
  auto a = request();
  auto b = request();
  EXPECT_TRUE(same_request(a, b));
  b.start.yield_time_ms = 5;
  EXPECT_FALSE(same_request(a, b));
  b = request();
  b.agent_boundary = runtime_control::command_attestation::AgentBoundary::inside;
  EXPECT_FALSE(same_request(a, b));
  b = request();
  b.start.user_environment.emplace();
  b.start.user_environment->variables.push_back({"TOKEN", SecretString("one"), std::nullopt});
  a.start.user_environment = b.start.user_environment;
  a.start.user_environment->variables[0].value = SecretString("two");
  EXPECT_FALSE(same_request(a, b));

  CommandControls c;
  CommandControls d;
  EXPECT_TRUE(same_controls(c, d));
  d.temporary_grants = {hex_id(3)};
  EXPECT_FALSE(same_controls(c, d));
}

TEST(AttestationControls, WithoutReadBindingsOnlyUnrestrictedReadsRevalidate) {
  UnboundCommandControls reads;
  CommandControls controls;
  controls.read_only = true;
  controls.temporary_grants = {hex_id(3)};
  EXPECT_TRUE(reads.revalidate_reads(controls));
  for (int restriction = 0; restriction < 3; ++restriction) {
    CommandControls restricted = controls;
    if (restriction == 0) restricted.read_roots = std::vector<std::string>{"/srv"};
    if (restriction == 1) restricted.denied_reads = {"/secret"};
    if (restriction == 2) restricted.file_access = runtime_control::FileAccessControls{};
    auto checked = reads.revalidate_reads(restricted);
    ASSERT_FALSE(checked) << restriction;
    EXPECT_EQ(checked.error(), kControlsUnavailable);
  }
}

// ---------------------------------------------------------------- live shells

class Attestation : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kelto-attest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "work" / "sub");
    shell_ = PtyShell::start(GetParam(), (root_ / "work").string());
    ASSERT_NE(shell_, nullptr);
    services_.launch = launch_;
    services_.temporary_root = "/tmp/kelto-terminal-sessions";
  }
  void TearDown() override {
    shell_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  bool zsh() const { return std::string_view(GetParam()) == "zsh"; }

  Result<CommandAttestationTicket> prepare(TerminalStartRequest r = request(),
                                           std::optional<CommandControls> controls = std::nullopt,
                                           CommandNetworkAdmission a = admission(),
                                           CommandAttestationBinding b = binding()) {
    return slot_.prepare(*shell_, std::move(r), std::move(b), std::move(controls), std::move(a), registry_,
                         services_);
  }
  Result<AttestedContinuation> consume(const CommandAttestationTicket& ticket, TerminalStartRequest r = request(),
                                       std::optional<CommandControls> controls = std::nullopt,
                                       std::optional<CommandNetworkAdmission> a = std::nullopt) {
    return slot_.consume(*shell_, ticket, r, controls, a, services_);
  }
  // Nothing of a refused attestation is left behind.
  void expect_nothing_left(std::string_view what) {
    EXPECT_FALSE(slot_.holds()) << what;
    EXPECT_EQ(registry_.registration_count(), 0u) << what;
  }

 public:  // the case tables change these
  fs::path root_;
  std::unique_ptr<PtyShell> shell_;
  std::shared_ptr<FixedLaunch> launch_ = std::make_shared<FixedLaunch>();
  AttestationServices services_;
  CommandPolicyRegistry registry_;
  AttestationSlot slot_;
};

TEST_P(Attestation, PreparedTicketIsConsumedOnce) {
  auto ticket = prepare();
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_TRUE(network_proxy::continuation::revision_text(ticket->ticket_id.reveal()));
  EXPECT_EQ(ticket->terminal_session_id, "terminal");
  EXPECT_EQ(ticket->command_sha256, sha256_hex("ls -l").value());
  EXPECT_TRUE(network_proxy::continuation::revision_text(ticket->semantic_fingerprint));
  EXPECT_TRUE(same_binding(ticket->binding, binding()));
  EXPECT_EQ(registry_.registration_count(), 1u);
  EXPECT_TRUE(slot_.observe(*shell_, *ticket, services_));
  EXPECT_FALSE(shell_->closed());

  auto started = consume(*ticket);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->command_id, "command");
  EXPECT_NE(started->lease.id(), 0u);
  EXPECT_TRUE(started->lease.effect());
  EXPECT_FALSE(slot_.holds());

  auto again = consume(*ticket);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAttestationUnavailable);
  EXPECT_FALSE(slot_.observe(*shell_, *ticket, services_));
  // The started command's lease holds the registration until it is dropped.
  EXPECT_EQ(registry_.registration_count(), 1u);
  started = fail("dropped");
  EXPECT_EQ(registry_.registration_count(), 0u);
}

TEST_P(Attestation, ShellChangedBetweenPrepareAndConsumeIsRefused) {
  struct Change {
    const char* name;
    std::string in_shell;
    std::string undo;
    bool observe_sees_it;  // observe checks the process and directory only
  };
  const std::vector<Change> changes = {
      {"cd", "cd sub", "cd ..", true},
      {"new function", "helper() { :; }", "unset -f helper", false},
      {"exported variable", "export KELTO_ATTEST_VARIABLE=1", "unset KELTO_ATTEST_VARIABLE", false},
  };
  for (const auto& change : changes) {
    auto ticket = prepare();
    ASSERT_TRUE(ticket) << change.name << ": " << ticket.error();
    shell_->run(change.in_shell);
    EXPECT_EQ(slot_.observe(*shell_, *ticket, services_).has_value(), !change.observe_sees_it) << change.name;
    auto started = consume(*ticket);
    ASSERT_FALSE(started) << change.name;
    EXPECT_EQ(started.error(), kAttestationUnavailable) << change.name;
    expect_nothing_left(change.name);
    EXPECT_FALSE(shell_->closed()) << change.name;
    shell_->run(change.undo);
  }
  // Put back, the shell attests as before.
  auto ticket = prepare();
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_TRUE(consume(*ticket));
}

TEST_P(Attestation, SlowShellClosesTheSession) {
  auto ticket = prepare();
  ASSERT_TRUE(ticket) << ticket.error();
  // A prompt hook that stalls once the flag file exists: the first probe
  // line is answered, the next one only after the deadline.
  auto flag = (root_ / "slow").string();
  shell_->run(zsh() ? "precmd() { [[ -e " + flag + " ]] && sleep 2 }"
                    : "PROMPT_COMMAND='[ -e " + flag + " ] && sleep 2'");
  std::ofstream(flag).put('\n');
  services_.probe.deadline = std::chrono::milliseconds(1000);

  auto started = consume(*ticket);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kProbeIncomplete);
  EXPECT_TRUE(shell_->closed());
  EXPECT_TRUE(shell_->discarding);
  expect_nothing_left("consume");
  auto later = prepare();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), kAttestationUnavailable);
  expect_nothing_left("prepare");
}

TEST_P(Attestation, RetiredRegistrationInvalidatesTheTicket) {
  auto ticket = prepare();
  ASSERT_TRUE(ticket) << ticket.error();
  // A policy transition of the owner's scope retires every registration.
  ASSERT_TRUE(registry_.freeze_command_policy(owner(), 1, hex_id(9)));
  auto observed = slot_.observe(*shell_, *ticket, services_);
  ASSERT_FALSE(observed);
  EXPECT_EQ(observed.error(), kAttestationUnavailable);
  auto started = consume(*ticket);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kAttestationUnavailable);
  EXPECT_FALSE(slot_.holds());
}

TEST_P(Attestation, TicketAndRequestMustMatchTheOnesPrepared) {
  auto ticket = prepare();
  ASSERT_TRUE(ticket) << ticket.error();
  struct Case {
    const char* name;
    std::function<void(CommandAttestationTicket&, TerminalStartRequest&)> change;
  };
  const std::vector<Case> mismatches = {
      {"ticket id", [](auto& t, auto&) { t.ticket_id = SecretString(hex_id(5)); }},
      {"fingerprint", [](auto& t, auto&) { t.semantic_fingerprint = hex_id(5); }},
      {"command digest", [](auto& t, auto&) { t.command_sha256 = hex_id(5); }},
      {"terminal session", [](auto& t, auto&) { t.terminal_session_id = "other"; }},
      {"binding chat", [](auto& t, auto&) { t.binding.chat_id = "other"; }},
      {"binding generation", [](auto& t, auto&) { t.binding.terminal_generation = 2; }},
      {"request command", [](auto&, auto& r) { r.start.command = "ls -la"; }},
      {"request tty", [](auto&, auto& r) { r.start.tty = true; }},
      {"request cwd", [](auto&, auto& r) { r.start.cwd = "/"; }},
  };
  for (const auto& c : mismatches) {
    auto presented = *ticket;
    auto r = request();
    c.change(presented, r);
    auto started = consume(presented, r);
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error(), kAttestationUnavailable) << c.name;
    // Someone else's ticket or request does not use up this one.
    EXPECT_TRUE(slot_.holds()) << c.name;
    if (!same_ticket(presented, *ticket)) {
      EXPECT_FALSE(slot_.observe(*shell_, presented, services_)) << c.name;
      EXPECT_FALSE(slot_.retire(presented)) << c.name;
    }
  }
  EXPECT_TRUE(slot_.observe(*shell_, *ticket, services_));
  EXPECT_TRUE(slot_.retire(*ticket));
  expect_nothing_left("retired");
  EXPECT_FALSE(slot_.retire(*ticket));
}

TEST_P(Attestation, StartChecksControlsAndAdmission) {
  CommandControls controls;
  controls.read_only = true;
  shell_->use_command_proxy("127.0.0.1:41000");
  struct Case {
    const char* name;
    std::optional<CommandControls> controls;
    std::optional<CommandNetworkAdmission> admission;
    bool starts;
  };
  CommandControls other = controls;
  other.deny_network = true;
  const std::vector<Case> cases = {
      {"controls missing", std::nullopt, admission(), false},
      {"controls differ", other, admission(), false},
      {"admission missing", controls, std::nullopt, false},
      {"admission differs", controls, admission(NetworkDecision::deny), false},
      {"both as prepared", controls, admission(), true},
  };
  for (const auto& c : cases) {
    auto ticket = prepare(request(), controls);
    ASSERT_TRUE(ticket) << c.name << ": " << ticket.error();
    auto started = consume(*ticket, request(), c.controls, c.admission);
    EXPECT_EQ(started.has_value(), c.starts) << c.name;
    if (!started) {
      EXPECT_EQ(started.error(), kAttestationUnavailable) << c.name;
    }
    EXPECT_FALSE(slot_.holds()) << c.name;
  }
}

TEST_P(Attestation, FingerprintTakesThePolicyOnlyBehindACommandProxy) {
  // Each policy in a registry of its own: one scope holds one policy.
  auto fingerprint = [&](NetworkDecision decision) {
    registry_ = CommandPolicyRegistry();
    auto ticket = prepare(request(), std::nullopt, admission(decision));
    EXPECT_TRUE(ticket) << ticket.error();
    return ticket ? ticket->semantic_fingerprint : std::string();
  };
  auto plain = fingerprint(NetworkDecision::allow);
  EXPECT_EQ(fingerprint(NetworkDecision::deny), plain);
  shell_->use_command_proxy("127.0.0.1:41000");
  auto proxied = fingerprint(NetworkDecision::allow);
  EXPECT_NE(proxied, plain);
  EXPECT_NE(fingerprint(NetworkDecision::deny), proxied);

  // The session's own proxy address is no part of what the command is: a
  // shell pointed at its listener fingerprints alike on any port.
  shell_->run("export HTTPS_PROXY=http://127.0.0.1:41000");
  auto on_first_port = fingerprint(NetworkDecision::allow);
  shell_->run("export HTTPS_PROXY=http://127.0.0.1:42000");
  shell_->use_command_proxy("127.0.0.1:42000");
  EXPECT_EQ(fingerprint(NetworkDecision::allow), on_first_port);
  shell_->use_command_proxy("127.0.0.1:41000");
  EXPECT_NE(fingerprint(NetworkDecision::allow), on_first_port);
}

TEST_P(Attestation, PrepareReplacesAndRetiresTheEarlierTicket) {
  auto first = prepare();
  ASSERT_TRUE(first) << first.error();
  auto second = prepare();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->semantic_fingerprint, first->semantic_fingerprint);
  EXPECT_FALSE(same_ticket(*first, *second));
  EXPECT_EQ(registry_.registration_count(), 1u);
  EXPECT_FALSE(slot_.observe(*shell_, *first, services_));
  EXPECT_FALSE(consume(*first));
  EXPECT_TRUE(consume(*second));
}

TEST_P(Attestation, RefusedPreparesLeaveNothingBehind) {
  fs::create_directory_symlink(root_ / "work", root_ / "link");
  struct Case {
    const char* name;
    std::function<void(Attestation&, TerminalStartRequest&, std::optional<CommandControls>&,
                       CommandNetworkAdmission&)>
        change;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"stdin text", [](auto&, auto& r, auto&, auto&) { r.start.stdin_text = "input"; }, kAttestationUnavailable},
      {"secrets boundary",
       [](auto&, auto& r, auto&, auto&) {
         r.agent_boundary = runtime_control::command_attestation::AgentBoundary::secrets;
       },
       kAttestationUnavailable},
      {"command the grammar refuses", [](auto&, auto& r, auto&, auto&) { r.start.command = "echo $(id)"; },
       kAttestationUnavailable},
      {"cwd elsewhere", [](auto& t, auto& r, auto&, auto&) { r.start.cwd = (t.root_ / "work" / "sub").string(); },
       kAttestationUnavailable},
      {"cwd missing", [](auto& t, auto& r, auto&, auto&) { r.start.cwd = (t.root_ / "gone").string(); },
       kAttestationUnavailable},
      {"sandbox root missing",
       [](auto& t, auto& r, auto&, auto&) { r.start.sandbox_root = (t.root_ / "gone").string(); },
       kAttestationUnavailable},
      {"owner revision changed", [](auto& t, auto&, auto&, auto&) { t.launch_->revision = hex_id(8); },
       kAttestationUnavailable},
      {"controls unqualified", [](auto& t, auto&, auto&, auto&) { t.launch_->revision.reset(); },
       kAttestationUnavailable},
      {"reads without binding",
       [](auto&, auto&, auto& c, auto&) {
         c.emplace();
         c->denied_reads = {"/secret"};
       },
       kControlsUnavailable},
      {"admission of another run", [](auto&, auto&, auto&, auto& a) { a.run_id = "other"; }, kRequestInvalid},
      {"admission the registry refuses", [](auto&, auto&, auto&, auto& a) { a.native_owner_revision = "x"; },
       kAttestationUnavailable},
      {"shell process unknown", [](auto& t, auto&, auto&, auto&) { t.shell_->know_shell_pid(false); },
       kStatusUnavailable},
      {"shell not bash or zsh", [](auto& t, auto&, auto&, auto&) { t.shell_->name_shell("/bin/sh"); },
       kAttestationUnavailable},
      {"command pending",
       [](auto& t, auto&, auto&, auto&) { t.shell_->set_pending("other-command", "token"); },
       kAttestationUnavailable},
      {"no entropy for the probe token",
       [](auto& t, auto&, auto&, auto&) {
         t.services_.entropy = [](std::span<std::uint8_t>) { return false; };
       },
       kStateUnavailable},
      {"no entropy for the ticket",
       [](auto& t, auto&, auto&, auto&) {
         t.services_.entropy = [](std::span<std::uint8_t> out) {
           if (out.size() == 32) return false;
           return system_entropy()(out);
         };
       },
       kAttestationUnavailable},
  };
  for (const auto& c : cases) {
    auto r = request();
    std::optional<CommandControls> controls;
    auto a = admission();
    auto saved_shell = shell_->shell_path();
    c.change(*this, r, controls, a);
    auto ticket = prepare(r, controls, a);
    ASSERT_FALSE(ticket) << c.name;
    EXPECT_EQ(ticket.error(), c.code) << c.name;
    expect_nothing_left(c.name);
    EXPECT_FALSE(shell_->closed()) << c.name;
    // Undo what the case changed.
    services_.entropy = system_entropy();
    launch_->revision = kOwnerRevision;
    shell_->name_shell(saved_shell);
    shell_->clear_pending();
    shell_->know_shell_pid(true);
  }

  // The working directory named through a symbolic link is the shell's own;
  // a shell named by a path in another folder is still bash or zsh.
  auto through_link = request();
  through_link.start.cwd = (root_ / "link").string();
  EXPECT_TRUE(prepare(through_link)) << "cwd through a link";
  fs::create_directory(root_ / "bin");
  fs::create_symlink(shell_->shell_path(), root_ / "bin" / (zsh() ? "zsh" : "bash"));
  shell_->name_shell((root_ / "bin" / (zsh() ? "zsh" : "bash")).string());
  auto ticket = prepare();
  ASSERT_TRUE(ticket) << ticket.error();
  EXPECT_TRUE(consume(*ticket));

  // A shell that has exited (and is not yet reaped) attests nothing.
  ASSERT_EQ(::kill(shell_->pid(), SIGKILL), 0);
  siginfo_t exited{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(shell_->pid()), &exited, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(shell_running_without_reaping(static_cast<std::uint32_t>(shell_->pid())), false);
  auto after_exit = prepare();
  ASSERT_FALSE(after_exit);
  EXPECT_EQ(after_exit.error(), kAttestationUnavailable);
  expect_nothing_left("exited shell");
  // Still there to be reaped by its owner.
  siginfo_t still{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(shell_->pid()), &still, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(still.si_pid, shell_->pid());
}

INSTANTIATE_TEST_SUITE_P(Shells, Attestation, ::testing::Values("bash", "zsh"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace kelto::command_attestation
