// The held connections of one command against real processes and threads:
// every client is a socket that a forked session leader opened to a
// loopback listener of the test, so capture and every later source check
// look at real descriptor tables; the forwarding threads are real threads
// polling every 2 ms.

#include "runtime/terminal/network_proxy/network_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelto_core/unique_fd.hpp"

namespace kelto::network_proxy {
namespace {

using namespace std::chrono_literals;
using runtime_control::NetworkDecision;

const std::string kRevision(64, 'a');

CommandNetworkAdmission admission(NetworkDecision default_decision = NetworkDecision::ask) {
  CommandNetworkAdmission a;
  a.owner = {"profile", "account", "tenant", "workspace"};
  a.runtime_session_id = "runtime-session";
  a.native_owner_revision = kRevision;
  a.terminal_session_id = "terminal-session";
  a.terminal_generation = 3;
  a.run_id = "run";
  a.command_id = "command";
  a.policy_revision = 7;
  a.policy.default_decision = default_decision;
  return a;
}

PinnedDestination pin(std::string host = "example.test", std::uint16_t port = 443) {
  network_policy::IpAddress address;
  address.family = network_policy::IpAddress::Family::ipv4;
  address.ipv4 = 0xC0000201;  // 192.0.2.1
  return PinnedDestination{std::move(host), {address}, port, NetworkDecision::ask};
}

void put(int fd, char byte) {
  if (::write(fd, &byte, 1) != 1) ::_exit(4);
}
int take(int fd) {
  unsigned char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? byte : -1;
}

// An agent shell stand-in: a forked process that leads a session of its own
// and, on the test's word, opens a client connection to the listener
// ('c', answering the descriptor) or closes one ('x' and the descriptor).
class CommandSession {
 public:
  CommandSession() {
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 64), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const std::uint16_t port = ntohs(address.sin_port);

    int down[2];
    int up[2];
    EXPECT_EQ(::pipe2(down, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(up, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      ::setsid();
      put(up[1], 'r');
      for (int command = take(down[0]); command >= 0; command = take(down[0])) {
        if (command == 'c') {
          const int client = ::socket(AF_INET, SOCK_STREAM, 0);
          if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
          (void)port;
          put(up[1], static_cast<char>(client));
        } else if (command == 'x') {
          ::close(take(down[0]));
          put(up[1], 'x');
        }
      }
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = UniqueFd(down[1]);
    from_ = UniqueFd(up[0]);
    EXPECT_EQ(take(from_.get()), 'r');
    membership_ = platform::SessionMembership::anchor(pid_).value();
  }
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;
  ~CommandSession() {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] const platform::SessionMembership& membership() const { return *membership_; }

  // One connection of the command: the accepted end and the descriptor
  // under which the command holds the other.
  struct Client {
    UniqueFd accepted;
    int remote = -1;
  };
  Client connect() {
    put(to_.get(), 'c');
    Client client;
    client.remote = take(from_.get());
    client.accepted = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return client;
  }
  void close(const Client& client) {
    put(to_.get(), 'x');
    put(to_.get(), static_cast<char>(client.remote));
    EXPECT_EQ(take(from_.get()), 'x');
  }

 private:
  UniqueFd listener_;
  pid_t pid_ = -1;
  UniqueFd to_;
  UniqueFd from_;
  std::optional<platform::SessionMembership> membership_;
};

UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

class NetworkState : public ::testing::Test {
 protected:
  void SetUp() override { state_ = make_state(admission()); }

  SharedCommandNetworkState make_state(CommandNetworkAdmission admitted, SharedLaunchHelper helper = nullptr) {
    return CommandNetworkState::new_with_expected_helper(std::move(admitted), session_.membership(), {},
                                                         std::move(helper))
        .value();
  }

  // Opens a connection of the command and holds it; the accepted end stays
  // with the test as the forwarding thread's socket.
  struct Held {
    CommandSession::Client client;
    std::string pending_id;
  };
  ProxyResult<Held> hold(PinnedDestination destination = pin(),
                         CommandNetworkProtocol protocol = CommandNetworkProtocol::connect,
                         NetworkDeadline deadline = std::nullopt, CommandNetworkState* state = nullptr) {
    CommandNetworkState& target = state ? *state : *state_;
    Held held{session_.connect(), {}};
    auto watch = target.capture(held.client.accepted.get(), deadline);
    if (!watch) return std::unexpected(watch.error());
    auto id = target.insert_captured(duplicate(held.client.accepted.get()), std::move(*watch),
                                     std::move(destination), protocol, deadline);
    if (!id) return std::unexpected(id.error());
    held.pending_id = *id;
    return held;
  }

  std::optional<CommandNetworkSource> claim(std::string_view call_id) {
    return state_->claim("terminal-session", "command", 3, "run", call_id).value();
  }

  // Polls as a forwarding thread does until the connection is handed back
  // or fails.
  ProxyResult<ResolvedConnection> take_resolved(std::string_view pending_id) {
    for (int round = 0; round < 1000; ++round) {
      auto waited = state_->wait_resolution(pending_id);
      if (!waited) return std::unexpected(waited.error());
      if (waited->has_value()) return std::move(**waited);
      std::this_thread::sleep_for(kResolutionPoll);
    }
    return refuse(ProxyFailure::none);
  }

  CommandSession session_;
  SharedCommandNetworkState state_;
};

// ---- creation

class FixedHelper final : public LaunchHelper {
 public:
  FixedHelper(std::string session, std::string revision, Status check)
      : session_(std::move(session)), revision_(std::move(revision)), check_(std::move(check)) {}
  const std::string& runtime_session_id() const override { return session_; }
  const std::string& owner_revision() const override { return revision_; }
  Status revalidate() const override { return changed ? fail("terminal_command_attestation_unavailable") : check_; }
  mutable std::atomic<bool> changed{false};

 private:
  std::string session_;
  std::string revision_;
  Status check_;
};

TEST_F(NetworkState, CreationChecksTheHelperTheSessionAndTheAdmission) {
  struct Case {
    const char* name;
    std::shared_ptr<FixedHelper> helper;
    std::function<void(CommandNetworkAdmission&)> change;
    std::string code;
  };
  const Case cases[] = {
      {"other runtime session", std::make_shared<FixedHelper>("other", kRevision, ok()), {},
       "terminal_command_attestation_unavailable"},
      {"helper moved", std::make_shared<FixedHelper>("runtime-session", kRevision, fail("terminal_request_invalid")),
       {}, "terminal_request_invalid"},
      {"other owner revision", std::make_shared<FixedHelper>("runtime-session", std::string(64, 'b'), ok()), {},
       "terminal_command_attestation_unavailable"},
      {"invalid admission", nullptr, [](auto& a) { a.run_id.clear(); }, "terminal_request_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = admission();
    if (c.change) c.change(admitted);
    auto made = CommandNetworkState::new_with_expected_helper(admitted, session_.membership(), {}, c.helper);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code(), c.code);
  }
  auto helper = std::make_shared<FixedHelper>("runtime-session", kRevision, ok());
  EXPECT_TRUE(CommandNetworkState::new_with_expected_helper(admission(), session_.membership(), {}, helper));

  // A membership whose leader has gone no longer observes a session.
  const auto stale = platform::SessionMembership::anchored(session_.membership().leader(),
                                                           platform::StartTime{});
  auto made = CommandNetworkState::new_with_expected_helper(admission(), stale, {}, nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), "terminal_process_group_invalid");
}

// ---- capture and holding

TEST_F(NetworkState, OnlyTheCommandsOwnClientsAreCapturedAndHeld) {
  // The test process is not in the command's session.
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t size = sizeof address;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size);
  UniqueFd outsider(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(outsider.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_EQ(state_->capture(accepted.get(), std::nullopt).error(), ProxyFailure::source_unavailable);

  auto client = session_.connect();
  EXPECT_EQ(state_->capture(client.accepted.get(), NetworkClock::now() - 1ms).error(),
            ProxyFailure::source_unavailable);
  auto held = hold();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->pending_id.size(), 64u);
  EXPECT_TRUE(continuation::revision_text(held->pending_id));

  // A destination the policy no longer asks about is never put before a
  // person.
  auto allowing = make_state(admission(NetworkDecision::allow));
  EXPECT_EQ(hold(pin(), CommandNetworkProtocol::connect, std::nullopt, allowing.get()).error(),
            ProxyFailure::request_invalid);
  auto not_asked = pin();
  not_asked.decision = NetworkDecision::allow;
  EXPECT_EQ(hold(not_asked).error(), ProxyFailure::request_invalid);

  ASSERT_TRUE(state_->retire());
  EXPECT_EQ(state_->capture(client.accepted.get(), std::nullopt).error(), ProxyFailure::source_unavailable);
}

TEST_F(NetworkState, ThirtyTwoHeldOrAllowedAndLiveFillTheCommand) {
  std::vector<Held> held;
  for (int n = 0; n < 32; ++n) held.push_back(hold(pin("host" + std::to_string(n) + ".test")).value());
  EXPECT_EQ(hold().error(), ProxyFailure::capacity_unavailable);

  // Twelve of them allowed and taken by their threads: still counted.
  std::vector<ResolvedConnection> allowed;
  for (int n = 0; n < 12; ++n) {
    auto source = claim("call-" + std::to_string(n));
    ASSERT_TRUE(source);
    ASSERT_TRUE(state_->resolve(*source, ConnectionDecision::allow, "request"));
    allowed.push_back(take_resolved(source->pending_id).value());
  }
  EXPECT_EQ(hold().error(), ProxyFailure::capacity_unavailable);

  // One allowed connection ends: its dead retirement is purged first.
  allowed.pop_back();
  EXPECT_TRUE(hold());
  EXPECT_EQ(hold().error(), ProxyFailure::capacity_unavailable);
}

// ---- claiming and deciding

TEST_F(NetworkState, ConnectionsToOneDestinationShareTheClaimAndTheDecision) {
  auto first = hold().value();
  auto second = hold().value();
  const auto [lower, higher] = std::minmax(first.pending_id, second.pending_id);

  auto claimed = claim("call");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->pending_id, lower);
  EXPECT_EQ(claimed->call_id, "call");
  EXPECT_EQ(claimed->addresses, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(claim("call")->pending_id, lower);  // the same call gets the same connection
  EXPECT_FALSE(claim("other call"));            // the other one joined it

  // Opened after the claim: joins at once; another protocol does not.
  auto third = hold().value();
  auto socks = hold(pin(), CommandNetworkProtocol::socks5).value();
  EXPECT_EQ(claim("other call")->pending_id, socks.pending_id);

  // Only the leader as claimed is decided.
  auto other_call = *claimed;
  other_call.call_id = "someone else";
  EXPECT_FALSE(state_->resolve(other_call, ConnectionDecision::allow, "request"));
  auto member = *claimed;
  member.pending_id = higher;
  EXPECT_FALSE(state_->resolve(member, ConnectionDecision::allow, "request"));
  EXPECT_FALSE(state_->observe(member));
  EXPECT_FALSE(state_->resolve(*claimed, ConnectionDecision::allow, "bad\nrequest id"));
  EXPECT_TRUE(state_->observe(*claimed));

  ASSERT_TRUE(state_->resolve(*claimed, ConnectionDecision::allow, "request"));
  EXPECT_FALSE(state_->observe(*claimed));
  for (const std::string& id : {first.pending_id, second.pending_id, third.pending_id}) {
    auto resolved = take_resolved(id);
    ASSERT_TRUE(resolved) << failure_code(resolved.error());
    EXPECT_EQ(resolved->source().call_id, "call");
  }
  // The SOCKS5 connection still waits for its own decision.
  EXPECT_FALSE(state_->wait_resolution(socks.pending_id).value().has_value());
}

TEST_F(NetworkState, ClaimChecksTheCommandAndEndsWithRetirement) {
  auto held = hold().value();
  struct Case {
    const char* session;
    const char* command;
    std::uint64_t generation;
    const char* run;
    const char* call;
  };
  const Case refused[] = {
      {"other", "command", 3, "run", "call"},     {"terminal-session", "other", 3, "run", "call"},
      {"terminal-session", "command", 4, "run", "call"}, {"terminal-session", "command", 3, "other", "call"},
      {"terminal-session", "command", 3, "run", ""},      {"terminal-session", "command", 3, "run", " call"},
  };
  for (const Case& c : refused) {
    auto claimed = state_->claim(c.session, c.command, c.generation, c.run, c.call);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().code(), "terminal_command_controls_unavailable");
  }
  ASSERT_TRUE(state_->retire());
  EXPECT_FALSE(claim("call"));
  EXPECT_EQ(state_->wait_resolution(held.pending_id).error(), ProxyFailure::cancelled);
  EXPECT_EQ(state_->policy_admission().error().code(), "terminal_command_controls_unavailable");
  EXPECT_TRUE(state_->retire_bounded());  // nothing left to cut
}

TEST_F(NetworkState, AConnectionWhoseClientLeftOrWhoseDeadlinePassedGoesWithItsGroup) {
  // The command closed its end: observe sees the socket is no longer its.
  auto gone = hold().value();
  auto claimed = claim("call").value();
  EXPECT_TRUE(state_->observe(claimed));
  session_.close(gone.client);
  EXPECT_FALSE(state_->observe(claimed));
  EXPECT_EQ(state_->wait_resolution(gone.pending_id).error(), ProxyFailure::source_unavailable);

  // A deadline that passes while held: the next claim purges the group.
  const auto deadline = NetworkClock::now() + 1s;
  auto late = hold(pin("late.test"), CommandNetworkProtocol::connect, deadline).value();
  auto joined = hold(pin("late.test")).value();
  ASSERT_TRUE(claim("late call"));  // both in one group now
  ASSERT_LT(NetworkClock::now(), deadline);
  std::this_thread::sleep_until(deadline + 20ms);
  EXPECT_FALSE(claim("late call"));
  EXPECT_EQ(state_->wait_resolution(joined.pending_id).error(), ProxyFailure::source_unavailable);
}

// ---- the forwarding thread's held step

struct Waiter {
  std::future<ProxyResult<ResolvedConnection>> outcome;
};

TEST_F(NetworkState, TheHeldStepEndsAllowedDeniedStoppedOrLate) {
  std::atomic<bool> stopping{false};
  const auto start = [&](NetworkDeadline deadline, std::string host) {
    auto client = std::make_shared<CommandSession::Client>(session_.connect());
    auto watch = state_->capture(client->accepted.get(), std::nullopt).value();
    return std::async(std::launch::async, [this, client, watch = std::move(watch), deadline, host, &stopping]() mutable {
      return hold_for_decision(*state_, client->accepted.get(), std::move(watch), pin(host),
                               CommandNetworkProtocol::http_forward, deadline, stopping);
    });
  };
  const auto claim_soon = [&](std::string_view call) {
    for (int round = 0; round < 500; ++round) {
      if (auto source = claim(call)) return *source;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "nothing to claim";
    return CommandNetworkSource{};
  };

  auto allowed = start(std::nullopt, "allow.test");
  ASSERT_TRUE(state_->resolve(claim_soon("a"), ConnectionDecision::allow, "request"));
  auto resolved = allowed.get();
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->destination().host, "allow.test");
  EXPECT_TRUE(resolved->effect());

  auto denied = start(std::nullopt, "deny.test");
  ASSERT_TRUE(state_->resolve(claim_soon("d"), ConnectionDecision::deny, "request"));
  EXPECT_EQ(denied.get().error(), ProxyFailure::none);  // a person's denial is no failure

  auto late = start(NetworkClock::now() + 300ms, "late.test");
  EXPECT_EQ(late.get().error(), ProxyFailure::transport_unavailable);

  auto stopped = start(std::nullopt, "stop.test");
  (void)claim_soon("s");
  stopping = true;
  EXPECT_EQ(stopped.get().error(), ProxyFailure::cancelled);
  // Whatever ended the wait, the thread took its entry away.
  stopping = false;
  EXPECT_FALSE(claim("s"));
}

TEST_F(NetworkState, TheThirtyThirdDenialIsNotRememberedAndItsThreadFails) {
  // 32 denials recorded for connections whose threads have not asked yet.
  std::vector<Held> denied;
  for (int n = 0; n < 32; ++n) denied.push_back(hold(pin("denied.test")).value());
  ASSERT_TRUE(state_->resolve(claim("call").value(), ConnectionDecision::deny, "request"));

  std::atomic<bool> stopping{false};
  auto client = session_.connect();
  auto watch = state_->capture(client.accepted.get(), std::nullopt).value();
  auto thread = std::async(std::launch::async, [&] {
    return hold_for_decision(*state_, client.accepted.get(), std::move(watch), pin("another.test"),
                             CommandNetworkProtocol::connect, std::nullopt, stopping);
  });
  std::optional<CommandNetworkSource> source;
  for (int round = 0; round < 500 && !source; ++round) {
    source = claim("second call");
    if (!source) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(source);
  ASSERT_TRUE(state_->resolve(*source, ConnectionDecision::deny, "request"));
  EXPECT_EQ(thread.get().error(), ProxyFailure::source_unavailable);

  // The remembered ones end quietly, once each.
  EXPECT_TRUE(state_->take_person_denial(denied.front().pending_id));
  EXPECT_FALSE(state_->take_person_denial(denied.front().pending_id));
}

// ---- cutting allowed connections

TEST_F(NetworkState, RetirementWaitsOutAStepAndCancelsTheNext) {
  auto held = hold().value();
  ASSERT_TRUE(state_->resolve(claim("call").value(), ConnectionDecision::allow, "request"));
  auto connection = take_resolved(held.pending_id).value();

  std::promise<void> inside;
  std::promise<void> finish;
  std::thread step([&] {
    auto effect = connection.effect();
    ASSERT_TRUE(effect);
    inside.set_value();
    finish.get_future().wait();
  });
  inside.get_future().wait();
  auto busy = state_->retire();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "terminal_command_controls_unavailable");
  finish.set_value();
  step.join();

  EXPECT_EQ(connection.effect().error(), ProxyFailure::cancelled);
  EXPECT_TRUE(state_->retire());
  // The cut shut the connection down: the forwarding side reads its end.
  char byte = 0;
  EXPECT_EQ(::recv(held.client.accepted.get(), &byte, 1, MSG_DONTWAIT), 0);
}

TEST_F(NetworkState, RetiringASourceCutsItsWholeDecisionOnce) {
  auto leader = hold().value();
  auto member = hold().value();
  auto claimed = claim("call").value();
  ASSERT_TRUE(state_->resolve(claimed, ConnectionDecision::allow, "request"));
  auto first = take_resolved(leader.pending_id < member.pending_id ? leader.pending_id : member.pending_id).value();
  // The member is still queued when the runtime retires the call.
  EXPECT_TRUE(state_->retire_source(claimed));
  EXPECT_EQ(first.effect().error(), ProxyFailure::cancelled);
  const auto& queued = leader.pending_id < member.pending_id ? member.pending_id : leader.pending_id;
  EXPECT_EQ(state_->wait_resolution(queued).error(), ProxyFailure::source_unavailable);

  // Allowed and already closed by its thread: nothing is left to cut.
  auto again = hold(pin("again.test")).value();
  auto second = claim("second").value();
  ASSERT_TRUE(state_->resolve(second, ConnectionDecision::allow, "request"));
  { auto taken = take_resolved(again.pending_id).value(); }
  EXPECT_FALSE(state_->retire_source(second));

  // Still held: dropped with its group.
  auto waiting = hold(pin("waiting.test")).value();
  auto third = claim("third").value();
  EXPECT_TRUE(state_->retire_source(third));
  EXPECT_EQ(state_->wait_resolution(waiting.pending_id).error(), ProxyFailure::source_unavailable);
}

TEST_F(NetworkState, RetiringADestinationCutsItUnderEveryProtocolAndNothingElse) {
  auto allowed = hold(pin("cut.test", 443)).value();
  ASSERT_TRUE(state_->resolve(claim("call").value(), ConnectionDecision::allow, "request"));
  auto connection = take_resolved(allowed.pending_id).value();
  auto held_socks = hold(pin("cut.test", 443), CommandNetworkProtocol::socks5).value();
  auto other_port = hold(pin("cut.test", 8443)).value();
  auto other_host = hold(pin("kept.test", 443)).value();

  ASSERT_TRUE(state_->retire_destination("cut.test", 443));
  EXPECT_EQ(connection.effect().error(), ProxyFailure::cancelled);
  EXPECT_EQ(state_->wait_resolution(held_socks.pending_id).error(), ProxyFailure::source_unavailable);
  EXPECT_FALSE(state_->wait_resolution(other_port.pending_id).value().has_value());
  EXPECT_FALSE(state_->wait_resolution(other_host.pending_id).value().has_value());
  EXPECT_TRUE(state_->policy_admission());
}

TEST_F(NetworkState, AChangedHelperStopsEveryStep) {
  auto helper = std::make_shared<FixedHelper>("runtime-session", kRevision, ok());
  state_ = make_state(admission(), helper);
  auto held = hold().value();
  ASSERT_TRUE(state_->resolve(claim("call").value(), ConnectionDecision::allow, "request"));
  auto connection = take_resolved(held.pending_id).value();
  helper->changed = true;
  EXPECT_EQ(connection.effect().error(), ProxyFailure::source_unavailable);
  EXPECT_EQ(hold().error(), ProxyFailure::source_unavailable);
  auto admitted = state_->policy_admission();
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().code(), "terminal_command_controls_unavailable");
}

// ---- races on real threads

// Forwarding threads hold connections while the runtime claims and decides
// them from another thread and the owner retires at the end: every thread
// ends with an allowed connection, a quiet denial or the retirement's
// cancellation, and none waits past it.
TEST_F(NetworkState, ThreadsHoldWhileTheRuntimeClaimsAndDecides) {
  constexpr int kThreads = 24;
  std::atomic<bool> stopping{false};
  std::vector<std::future<ProxyResult<ResolvedConnection>>> threads;
  std::vector<CommandSession::Client> clients;
  for (int n = 0; n < kThreads; ++n) clients.push_back(session_.connect());
  for (int n = 0; n < kThreads; ++n) {
    auto watch = state_->capture(clients[n].accepted.get(), std::nullopt).value();
    threads.push_back(std::async(std::launch::async, [&, n, watch = std::move(watch)]() mutable {
      // Three destinations, so claims group some of the threads.
      return hold_for_decision(*state_, clients[n].accepted.get(), std::move(watch),
                               pin("race" + std::to_string(n % 3) + ".test"), CommandNetworkProtocol::connect,
                               std::nullopt, stopping);
    }));
  }
  std::atomic<bool> done{false};
  std::thread runtime([&] {
    for (int call = 0; !done; ++call) {
      auto source = claim("call-" + std::to_string(call));
      if (!source) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      (void)state_->resolve(*source, call % 2 ? ConnectionDecision::deny : ConnectionDecision::allow, "request");
    }
  });
  // A thread still waiting after 10 s is stopped, so a lost connection
  // fails the test instead of hanging it.
  const auto give_up = NetworkClock::now() + 10s;
  for (auto& thread : threads) {
    if (thread.wait_until(give_up) != std::future_status::ready) stopping = true;
  }
  done = true;
  runtime.join();
  int allowed = 0;
  int denied = 0;
  for (auto& thread : threads) {
    auto outcome = thread.get();
    if (outcome) {
      ++allowed;
    } else {
      EXPECT_EQ(outcome.error(), ProxyFailure::none) << failure_code(outcome.error());
      if (outcome.error() == ProxyFailure::none) ++denied;
    }
  }
  EXPECT_EQ(allowed + denied, kThreads);
  EXPECT_GT(allowed, 0);
  EXPECT_TRUE(state_->retire());
}

}  // namespace
}  // namespace kelto::network_proxy
