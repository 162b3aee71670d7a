// Every policy fact derived from the operation rows, checked row by row
// against the channel's rules written out independently here as index ranges
// and name lists. A row edited by mistake shows up as the operation it broke.

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "runtime/channel/protocol/operation.hpp"

namespace kelto::runtime_control {
namespace {

bool in(std::size_t i, std::size_t first, std::size_t last) { return i >= first && i <= last; }

Lane expected_lane(std::size_t i) {
  if (in(i, 103, 108)) return Lane::vault_bootstrap;
  if (in(i, 158, 189)) return Lane::browser_control;
  return Lane::runtime_control;
}

std::uint8_t expected_class(std::size_t i) {
  if (in(i, 17, 20) || in(i, 103, 108)) return 0;  // self-admitted, unsequenced
  if (i == 44) return 8;
  if (i <= 5 || i == 8 || i == 12 || i == 43 || in(i, 45, 102) || in(i, 165, 189)) return 7;
  if (in(i, 190, 199)) return 11;
  if (in(i, 200, 207)) return 12;
  if (in(i, 208, 212)) return 13;
  if (in(i, 213, 215)) return 14;
  return 9;
}

// The tokens that admit an operation whatever its payload.
TokenSet expected_tokens(std::size_t i, std::string_view name) {
  if (in(i, 17, 20)) return {};
  if (name == "script_runtime_admission") return Token::script;
  if (expected_lane(i) == Lane::vault_bootstrap) return Token::vault_runtime;
  if (expected_lane(i) == Lane::browser_control) return Token::browser;
  static const std::set<std::string_view> inference = {
      "stt_inventory",      "observe_model_preparation", "promote_model_preparation",
      "cancel_model_preparation", "start_llama",         "gpu_capacity",
      "status_llama",       "stop_llama",                "system_one_status",
      "system_one_begin",   "system_one_poll",           "system_one_cancel",
      "system_one_qualify"};
  TokenSet set = Token::control;
  if (inference.contains(name)) set = set | Token::inference;
  if (name == "source_backend_attestation" || in(i, 53, 102)) set = set | Token::viewer;
  if (in(i, 115, 151)) set = set | Token::terminal;
  if (in(i, 152, 157)) set = set | Token::code;
  if (i == 0 || in(i, 2, 5) || in(i, 43, 52) || in(i, 190, 215)) set = set | Token::policy;
  return set;
}

bool expected_unlocked(std::size_t i, std::string_view name) {
  if (name == "credential_management" || name == "viewer_choose_safari_profiles") return true;
  if (in(i, 48, 52)) return true;
  // The terminal operations, but for the managed-network capabilities, the
  // command policy and destination steps and the interrupting wait, which
  // queue like any other.
  return in(i, 115, 151) && !in(i, 133, 137) && name != "terminal_managed_network_capabilities" &&
         name != "terminal_interrupt_wait";
}

TEST(OperationRows, PolicyOfEveryRowMatchesTheChannelRules) {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    const Operation op = operation_at(i);
    const OperationInfo& row = info(op);
    SCOPED_TRACE(row.name);
    const Lane lane = expected_lane(i);
    for (Lane l : {Lane::runtime_control, Lane::vault_bootstrap, Lane::browser_control}) {
      EXPECT_EQ(lane_serves(l, op), l == lane);
    }
    EXPECT_EQ(operation_class(op), expected_class(i));
    EXPECT_EQ(row.tokens, expected_tokens(i, row.name));
    const Token guard = row.name == "vault_bootstrap_read" ? Token::vault_backend
                        : row.name == "mark_gpu_ready"     ? Token::inference
                                                           : Token::none;
    EXPECT_EQ(row.guard, guard);

    const DispatchMode mode = row.name == "status_backend"       ? DispatchMode::live_first
                              : expected_unlocked(i, row.name) ? DispatchMode::unlocked
                                                               : DispatchMode::locked;
    EXPECT_EQ(row.mode, mode);

    const bool large =
        lane == Lane::browser_control || row.name == "system_one_begin" || row.name == "system_one_qualify";
    EXPECT_EQ(row.size, large ? RequestSize::large : RequestSize::small);
    EXPECT_EQ(row.framing, row.name == "credential_management" ? Framing::first_line : Framing::to_eof);
    const ConnectionNeeds needs = row.name == "worker_http_authority"   ? ConnectionNeeds::peer_socket
                                  : row.name == "credential_management" ? ConnectionNeeds::credential_watch
                                                                        : ConnectionNeeds::plain;
    EXPECT_EQ(row.needs, needs);
    const ShutdownExport exported =
        row.name == "vault_bootstrap_read"                                   ? ShutdownExport::guarded
        : row.name == "browser_system" || row.name == "browser_vault_state" ? ShutdownExport::family
                                                                             : ShutdownExport::never;
    EXPECT_EQ(row.shutdown_export, exported);
  }
}

TEST(OperationRows, RequestLimitsPerListener) {
  struct Case {
    Lane lane;
    Operation op;
    std::size_t limit;
  };
  const Case cases[] = {
      // The runtime lane buffers up to 4 MiB but lets only the two system-one
      // operations with a body use it; an operation of another lane is held
      // to 64 KiB there before the lane check refuses it.
      {Lane::runtime_control, Operation::system_one_begin, kLargeRequestLimit},
      {Lane::runtime_control, Operation::system_one_qualify, kLargeRequestLimit},
      {Lane::runtime_control, Operation::system_one_poll, kSmallRequestLimit},
      {Lane::runtime_control, Operation::browser_system, kSmallRequestLimit},
      // The browser lane takes 4 MiB for anything.
      {Lane::browser_control, Operation::browser_system, kLargeRequestLimit},
      {Lane::browser_control, Operation::status_backend, kLargeRequestLimit},
      // The bootstrap lane never buffers more than 64 KiB.
      {Lane::vault_bootstrap, Operation::vault_bootstrap_read, kSmallRequestLimit},
      {Lane::vault_bootstrap, Operation::system_one_begin, kSmallRequestLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c.op));
    EXPECT_EQ(request_limit(c.lane, c.op), c.limit);
  }
  EXPECT_EQ(lane_read_limit(Lane::runtime_control), kLargeRequestLimit);
  EXPECT_EQ(lane_read_limit(Lane::vault_bootstrap), kSmallRequestLimit);
  EXPECT_EQ(lane_read_limit(Lane::browser_control), kLargeRequestLimit);
}

TEST(OperationRows, FamiliesListTheirOperationsInOrder) {
  std::size_t total = 0;
  auto count = [&]<Family F>() {
    const auto& ops = kOperationsOf<F>;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      EXPECT_EQ(family_of(ops[i]), F);
      if (i > 0) {
        EXPECT_LT(ops[i - 1], ops[i]);
      }
    }
    total += ops.size();
  };
  count.template operator()<Family::keep_awake>();
  EXPECT_EQ(kOperationsOf<Family::keep_awake>.size(), 5u);
  EXPECT_EQ(kOperationsOf<Family::keep_awake>.front(), Operation::power_keep_awake_acquire);
  count.template operator()<Family::managed>();
  EXPECT_EQ(total, 5u + 39u);
}

}  // namespace
}  // namespace kelto::runtime_control
