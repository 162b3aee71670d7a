// Frames, records and observations of the managed-lifetime handshake, in
// process: both ends of a real socket pair, real child processes.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "managed_lifetime_test_support.hpp"
#include "runtime/lifetime/managed_lifetime_supervisor.hpp"
#include "runtime/lifetime/managed_lifetime_unix.hpp"

namespace kelto::managed_lifetime_unix {
namespace {

using namespace std::chrono_literals;
using testing::wait_for_exit;

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

void send_raw(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

auto soon() { return std::chrono::steady_clock::now() + 5s; }

const std::string kNonce(64, 'a');

ProcessIdentity sample_identity() { return {42, 41, 41, {1700000000, 250000}, true}; }

TEST(ManagedLifetimeFrames, RoundTripsEveryRecordInDeclaredOrder) {
  EXPECT_EQ(json::write(Hello{std::string(kProtocol), "ab"}),
            R"({"protocol":"kelto.managed-lifetime.v1","nonce":"ab"})");
  Ready ready{std::string(kProtocol), kNonce, 7, sample_identity()};
  auto text = json::write(ready);
  EXPECT_NE(text.find(R"("worker":{"pid":42,"parent_pid":41,"process_group":41,)"
                      R"("birth":[1700000000,250000],"live":true})"),
            std::string::npos);
  SocketPair pair;
  ASSERT_TRUE(write_record(pair.a.get(), ready));
  auto back = read_record<Ready>(pair.b.get(), soon(), nullptr);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->worker, ready.worker);
  EXPECT_EQ(back->supervisor_pid, 7u);
  EXPECT_EQ(back->nonce, kNonce);
}

TEST(ManagedLifetimeFrames, LengthIsOneTo4096) {
  EXPECT_EQ(encode_frame("").error(), code::kHandshakeInvalid);
  EXPECT_EQ(encode_frame(std::string(4097, ' ')).error(), code::kHandshakeInvalid);
  EXPECT_EQ(encode_frame(std::string(4096, ' ')).value().size(), 4100u);
  EXPECT_EQ(encode_frame("{}").value(), header(2) + "{}");

  SocketPair pair;
  send_raw(pair.a.get(), header(4096) + std::string(4096, 'x'));
  EXPECT_EQ(read_frame(pair.b.get(), soon(), nullptr).value().size(), 4096u);
  for (std::uint32_t bad : {0u, 4097u, 0xFFFFFFFFu}) {
    SocketPair p;
    // Refused from the length alone: the body is never waited for.
    send_raw(p.a.get(), header(bad));
    EXPECT_EQ(read_frame(p.b.get(), soon(), nullptr).error(), code::kHandshakeInvalid) << bad;
  }
}

TEST(ManagedLifetimeFrames, ReportsTimeoutAndClosedPeer) {
  SocketPair silent;
  auto started = std::chrono::steady_clock::now();
  auto r = read_frame(silent.b.get(), started + 300ms, nullptr);
  EXPECT_EQ(r.error(), code::kHandshakeTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  SocketPair partial;
  send_raw(partial.a.get(), header(10) + "{\"pro");
  partial.a.reset();
  EXPECT_EQ(read_frame(partial.b.get(), soon(), nullptr).error(), code::kHandshakeClosed);

  SocketPair gone;
  gone.b.reset();
  // No SIGPIPE: the failure is a value.
  auto written = write_frame(gone.a.get(), "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "os_error_epipe");
}

TEST(ManagedLifetimeFrames, RecordsAreStrict) {
  const std::string ok_worker =
      R"({"pid":1,"parent_pid":2,"process_group":2,"birth":[3,4],"live":false})";
  const std::vector<std::string> refused = {
      R"({"protocol":"p","nonce":"n","extra":1})",
      R"({"protocol":"p","nonce":"n","nonce":"n"})",
      R"({"protocol":"p"})",
      R"({"protocol":1,"nonce":"n"})",
      R"({"protocol":"p","nonce":"n"} x)",
      R"(["p","n"])",
      R"({"protocol":"p","nonce":"n"})"
      "\xff",
  };
  for (const auto& body : refused) {
    EXPECT_EQ(decode_record<Hello>(body).error(), code::kHandshakeInvalid) << body;
  }
  EXPECT_TRUE(decode_record<Hello>(" {\"protocol\":\"p\",\"nonce\":\"n\"}\n"));

  auto ack_with = [&](const std::string& worker) {
    return R"({"protocol":"p","nonce":"n","worker":)" + worker + "}";
  };
  EXPECT_TRUE(decode_record<Ack>(ack_with(ok_worker)));
  const std::vector<std::string> bad_workers = {
      R"([1,2,2,[3,4],false])",  // positional form
      R"({"pid":1,"parent_pid":2,"process_group":2,"birth":[3,4,5],"live":false})",
      R"({"pid":1,"parent_pid":2,"process_group":2,"birth":[3],"live":false})",
      R"({"pid":1,"parent_pid":2,"process_group":2,"birth":{"s":3},"live":false})",
      R"({"pid":4294967296,"parent_pid":2,"process_group":2,"birth":[3,4],"live":false})",
      R"({"pid":-1,"parent_pid":2,"process_group":2,"birth":[3,4],"live":false})",
      R"({"pid":1.0,"parent_pid":2,"process_group":2,"birth":[3,4],"live":false})",
      R"({"pid":1,"parent_pid":2,"process_group":2,"birth":[3,4],"live":0})",
      R"({"pid":1,"parent_pid":2,"process_group":2,"birth":[3,4],"live":false,"x":1})",
  };
  for (const auto& worker : bad_workers) {
    EXPECT_EQ(decode_record<Ack>(ack_with(worker)).error(), code::kHandshakeInvalid) << worker;
  }
}

TEST(ManagedLifetimeFrames, SupervisorSideReadStopsWhenTheOwnerIsGone) {
  auto owner = platform::spawn([] {
    platform::SpawnOptions o;
    o.program = "/bin/true";
    return o;
  }()).value();
  auto watch = OwnerLifetime::open(owner.pid);
  ASSERT_TRUE(watch);
  ASSERT_TRUE(testing::ended_within(owner.pid, testing::kPatience));
  EXPECT_TRUE(watch->exited().value());
  SocketPair pair;
  EXPECT_EQ(read_frame(pair.b.get(), soon(), &*watch).error(), code::kParentExited);
  EXPECT_EQ(wait_for_exit(owner.pid), 0);
  // Gone and reaped: the watch cannot be opened at all.
  EXPECT_EQ(OwnerLifetime::open(owner.pid).error(), code::kParentHandleUnavailable);

  auto self = OwnerLifetime::open(::getpid()).value();
  EXPECT_FALSE(self.exited().value());
  request_stop(SIGTERM);
  request_stop(SIGINT);  // only the first stop is kept
  EXPECT_EQ(stop_signal(), SIGTERM);
  EXPECT_EQ(read_frame(pair.b.get(), soon(), &self).error(), code::kParentExited);
  reset_stop();
}

TEST(ManagedLifetimeObservations, ChildExitIsSeenWithoutReaping) {
  struct Case {
    std::string script;
    int status;
  };
  const Case cases[] = {{"exit 3", 3 * 256}, {"exit 0", 0}, {"kill -TERM $$", SIGTERM},
                        {"kill -KILL $$", SIGKILL}};
  for (const auto& c : cases) {
    platform::SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", c.script};
    auto child = platform::spawn(o).value();
    ASSERT_TRUE(testing::ended_within(child.pid, testing::kPatience));
    auto seen = observe_child_exit(child.pid);
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(*seen, c.status) << c.script;
    EXPECT_EQ(observe_child_exit(child.pid).value(), c.status);  // still waitable
    EXPECT_FALSE(process_identity(child.pid).value().live);
    ASSERT_TRUE(wait_for_exit(child.pid));
    EXPECT_EQ(observe_child_exit(child.pid).error(), code::kChildIdentityUnavailable);
    EXPECT_EQ(process_identity(child.pid).error(), code::kWorkerIdentityUnavailable);
  }
}

TEST(ManagedLifetimeObservations, IdentityOfARunningChild) {
  platform::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  auto child = platform::spawn(o).value();
  EXPECT_EQ(observe_child_exit(child.pid).value(), std::nullopt);
  auto identity = process_identity(child.pid).value();
  EXPECT_EQ(identity.pid, static_cast<std::uint32_t>(child.pid));
  EXPECT_EQ(identity.parent_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(identity.process_group, static_cast<std::uint32_t>(child.pid));
  EXPECT_TRUE(identity.live);
  EXPECT_EQ(process_identity(child.pid).value(), identity);
  ::kill(child.pid, SIGKILL);
  wait_for_exit(child.pid);
}

TEST(ManagedLifetimeTarget, LimitsPathArgumentsAndSize) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string target;
    Args args;
    bool valid;
  };
  const Case cases[] = {
      {"/bin/true", {}, true},
      {"bin/true", {}, false},
      {"", {}, false},
      {std::string("/bin/t\0rue", 10), {}, false},
      {"/bin/true", {std::string("a\0b", 3)}, false},
      {"/bin/true", Args(256, "x"), true},
      {"/bin/true", Args(257, "x"), false},
      {"/bin/true", {std::string(65'536 - 9, 'x')}, true},
      {"/bin/true", {std::string(65'536 - 8, 'x')}, false},
  };
  for (const auto& c : cases) {
    auto status = check_target(c.target, c.args);
    EXPECT_EQ(status.has_value(), c.valid) << c.target << " " << c.args.size();
    auto prepared = prepare_command(c.target, c.args, testing::kHost);
    EXPECT_EQ(prepared.has_value(), c.valid);
    if (!c.valid) {
      EXPECT_EQ(prepared.error(), code::kTargetInvalid);
    }
  }
}

TEST(ManagedLifetimeCommand, RunsTheSupervisorSwitchInItsOwnGroup) {
  const std::vector<std::string> args = {"--port", "8200"};
  auto prepared = prepare_command("/opt/vault", args).value();
  const auto& options = prepared.command.options();
  EXPECT_EQ(options.program, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(options.args, (std::vector<std::string>{"--private-managed-runtime-supervisor",
                                                     std::to_string(::getpid()), "3", "--",
                                                     "/opt/vault", "--port", "8200"}));
  EXPECT_TRUE(options.new_process_group);
  ASSERT_EQ(options.inherited_fds.size(), 1u);
  EXPECT_EQ(options.inherited_fds[0].first, 3);
  EXPECT_GE(prepared.command.supervisor_descriptor(), 3);
  EXPECT_TRUE(is_nonce(prepared.handshake.nonce()));
  auto other = prepare_command("/opt/vault", args).value();
  EXPECT_NE(other.handshake.nonce(), prepared.handshake.nonce());
}

TEST(ManagedLifetimeArguments, ParsesThePositionsAfterTheSwitch) {
  using Args = std::vector<std::string_view>;
  struct Case {
    Args args;
    std::string_view code;  // empty: parsed
  };
  const std::string long_arg(65'536 - 6, 'x');
  const std::string too_long_arg = long_arg + "y";
  std::vector<std::string> many(257, "x");
  Args with_256 = {"100", "3", "--", "/bin/x"};
  with_256.insert(with_256.end(), many.begin(), many.end() - 1);
  Args with_257 = with_256;
  with_257.push_back("x");
  const Case cases[] = {
      {{"100", "3", "--", "/bin/x"}, ""},
      {{"+100", "+3", "--", "/bin/x", "a", ""}, ""},
      {{"100", "3", "--"}, code::kHandshakeInvalid},
      {{"1", "3", "--", "/bin/x"}, code::kParentInvalid},
      {{"-5", "3", "--", "/bin/x"}, code::kParentInvalid},
      {{"abc", "3", "--", "/bin/x"}, code::kParentInvalid},
      {{"2147483648", "3", "--", "/bin/x"}, code::kParentInvalid},
      {{"100", "2", "--", "/bin/x"}, code::kHandshakeInvalid},
      {{"100", "3x", "--", "/bin/x"}, code::kHandshakeInvalid},
      {{"100", "3", "-", "/bin/x"}, code::kHandshakeInvalid},
      {{"100", "3", "--", "bin/x"}, code::kTargetInvalid},
      {with_256, ""},
      {with_257, code::kTargetInvalid},
      {{"100", "3", "--", "/bin/x", long_arg}, ""},
      {{"100", "3", "--", "/bin/x", too_long_arg}, code::kTargetInvalid},
  };
  for (const auto& c : cases) {
    auto parsed = parse_supervisor_arguments(c.args);
    if (c.code.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->owner, 100);
      EXPECT_EQ(parsed->descriptor, 3);
      EXPECT_EQ(parsed->target, "/bin/x");
      EXPECT_EQ(parsed->target_args.size(), c.args.size() - 4);
    } else {
      ASSERT_FALSE(parsed) << c.args[0] << " " << c.args.size();
      EXPECT_EQ(parsed.error(), c.code);
    }
  }
}

TEST(ManagedLifetimeArguments, OnlyTheFirstArgumentSelectsTheMode) {
  std::string program = "kelto-desktop";
  std::string other = "--headless";
  std::string sw(kSupervisorSwitch);
  char* later[] = {program.data(), other.data(), sw.data(), nullptr};
  EXPECT_EQ(run_if_requested(3, later), std::nullopt);
  std::string near = sw + " ";
  char* similar[] = {program.data(), near.data(), nullptr};
  EXPECT_EQ(run_if_requested(2, similar), std::nullopt);
  char* alone[] = {program.data(), nullptr};
  EXPECT_EQ(run_if_requested(1, alone), std::nullopt);
}

TEST(ManagedLifetimeErrors, NameTheErrno) {
  EXPECT_EQ(os_error(EPIPE), "os_error_epipe");
  EXPECT_EQ(os_error(ENOENT), "os_error_enoent");
}

}  // namespace
}  // namespace kelto::managed_lifetime_unix
