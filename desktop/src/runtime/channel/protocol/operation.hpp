#pragma once

// The closed vocabulary of the runtime control channel, generated from the
// rows of operations.def: the families, the operations and, per operation,
// every policy fact the listeners, admission and routing act on. Every table
// here is a constant derived from the rows and checked against them when
// this header compiles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::runtime_control {

// No-op expansions for the row kind an includer does not want.
#define KELTO_ROWS_SKIP_FAMILY(name)
#define KELTO_ROWS_SKIP_OPERATION(index, name, family, shape, lane, tokens, guard, gate, mode, size, \
                                  framing, needs, export_)

enum class Family : std::uint8_t {
#define KELTO_FAMILY(name) name,
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
};

inline constexpr std::size_t kFamilyCount = 0
#define KELTO_FAMILY(name) +1
#define KELTO_OPERATION KELTO_ROWS_SKIP_OPERATION
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
    ;

enum class Operation : std::uint8_t {
#define KELTO_FAMILY KELTO_ROWS_SKIP_FAMILY
#define KELTO_OPERATION(index, name, family, shape, lane, tokens, guard, gate, mode, size, framing, \
                        needs, export_)                                                           \
  name = index,
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
};

inline constexpr std::size_t kOperationCount = 0
#define KELTO_FAMILY KELTO_ROWS_SKIP_FAMILY
#define KELTO_OPERATION(index, name, family, shape, lane, tokens, guard, gate, mode, size, framing, \
                        needs, export_)                                                           \
  +1
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
    ;

// How an operation's own members, beside "operation", are read.
enum class Shape : std::uint8_t {
  no_payload,       // every member ignored
  no_fields,        // any member makes the request unreadable
  inline_fields,    // the operation's fields; unknown keys ignored
  carried_request,  // one family request under "request"; other keys ignored
  named_record,     // one record of the serving family; unknown keys refused
  library_request,  // the payload object itself is a tagged library request
};

// The listener a connection came in on.
enum class Lane : std::uint8_t { runtime_control = 0, vault_bootstrap = 1, browser_control = 2 };
inline constexpr std::size_t kLaneCount = 3;

// The session's bearer tokens as admission names them.
enum class Token : std::uint16_t {
  none = 0,
  control = 1U << 0,
  policy = 1U << 1,
  terminal = 1U << 2,
  code = 1U << 3,
  viewer = 1U << 4,
  inference = 1U << 5,
  script = 1U << 6,
  browser = 1U << 7,
  vault_runtime = 1U << 8,
  vault_backend = 1U << 9,
};

class TokenSet {
 public:
  constexpr TokenSet() = default;
  constexpr TokenSet(Token token) : bits_(static_cast<std::uint16_t>(token)) {}  // NOLINT: one token is a set
  friend constexpr TokenSet operator|(TokenSet a, TokenSet b) {
    TokenSet s;
    s.bits_ = static_cast<std::uint16_t>(a.bits_ | b.bits_);
    return s;
  }
  friend constexpr TokenSet operator|(TokenSet a, Token b) { return a | TokenSet(b); }
  [[nodiscard]] constexpr bool intersects(TokenSet other) const { return (bits_ & other.bits_) != 0; }
  [[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
  friend constexpr bool operator==(TokenSet, TokenSet) = default;

 private:
  std::uint16_t bits_ = 0;
};

// How admission treats an operation beside its tokens: the private control
// class it is sequenced under (its frame kind is the class plus one).
enum class Gate : std::uint8_t {
  unsequenced = 0,    // admitted on its tokens alone (the bootstrap lane)
  self_admitted = 1,  // the family checks its own credentials; no tokens
  class7 = 7,
  class8 = 8,
  class9 = 9,
  class11 = 11,
  class12 = 12,
  class13 = 13,
  class14 = 14,
};

enum class DispatchMode : std::uint8_t {
  locked,      // under the listener's dispatch lock
  unlocked,    // beside the locked ones, so it never queues behind them
  live_first,  // the family's live answer without the lock, else locked
};

enum class RequestSize : std::uint8_t { small, large };
inline constexpr std::size_t kSmallRequestLimit = 65536;
inline constexpr std::size_t kLargeRequestLimit = 4 * 1024 * 1024;

enum class Framing : std::uint8_t {
  to_eof,      // ends when the peer shuts down its sending side
  first_line,  // may also end at its first line feed
};

enum class ConnectionNeeds : std::uint8_t { plain, peer_socket, credential_watch };

enum class ShutdownExport : std::uint8_t { never, guarded, family };

struct OperationInfo {
  std::string_view name;
  Family family;
  Shape shape;
  Lane lane;
  TokenSet tokens;
  // A token that admits the operation only when the payload's guard passes.
  Token guard;
  Gate gate;
  DispatchMode mode;
  RequestSize size;
  Framing framing;
  ConnectionNeeds needs;
  ShutdownExport shutdown_export;
};

namespace detail {

inline constexpr std::size_t kRowIndex[] = {
#define KELTO_FAMILY KELTO_ROWS_SKIP_FAMILY
#define KELTO_OPERATION(index, name, family, shape, lane, tokens, guard, gate, mode, size, framing, \
                        needs, export_)                                                           \
  index,
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
};

inline constexpr std::array<OperationInfo, kOperationCount> kOperations = {{
#define KELTO_FAMILY KELTO_ROWS_SKIP_FAMILY
#define KELTO_OPERATION(index, name, family, shape, lane, tokens, guard, gate, mode, size, framing, \
                        needs, export_)                                                           \
  {#name,                                                                                         \
   Family::family,                                                                                \
   Shape::shape,                                                                                  \
   Lane::lane,                                                                                    \
   [] {                                                                                           \
     using enum Token;                                                                            \
     return TokenSet{} | tokens;                                                                  \
   }(),                                                                                           \
   Token::guard,                                                                                  \
   Gate::gate,                                                                                    \
   DispatchMode::mode,                                                                            \
   RequestSize::size,                                                                             \
   Framing::framing,                                                                              \
   ConnectionNeeds::needs,                                                                        \
   ShutdownExport::export_},
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
#undef KELTO_FAMILY
}};

}  // namespace detail

[[nodiscard]] constexpr const OperationInfo& info(Operation op) noexcept {
  return detail::kOperations[static_cast<std::size_t>(op)];
}
[[nodiscard]] constexpr std::string_view name_of(Operation op) noexcept { return info(op).name; }
[[nodiscard]] constexpr Family family_of(Operation op) noexcept { return info(op).family; }
[[nodiscard]] constexpr Shape shape_of(Operation op) noexcept { return info(op).shape; }
[[nodiscard]] constexpr Operation operation_at(std::size_t index) noexcept {
  return static_cast<Operation>(index);
}

// Whether the listener serves the operation at all.
[[nodiscard]] constexpr bool lane_serves(Lane lane, Operation op) noexcept { return info(op).lane == lane; }

[[nodiscard]] constexpr std::size_t request_bytes(RequestSize size) noexcept {
  return size == RequestSize::large ? kLargeRequestLimit : kSmallRequestLimit;
}

namespace detail {

constexpr std::array<std::size_t, kLaneCount> lane_bound(bool largest) {
  std::array<std::size_t, kLaneCount> bound{};
  for (auto& b : bound) b = largest ? 0 : kLargeRequestLimit;
  for (const auto& row : kOperations) {
    auto& b = bound[static_cast<std::size_t>(row.lane)];
    const std::size_t bytes = request_bytes(row.size);
    b = largest ? (bytes > b ? bytes : b) : (bytes < b ? bytes : b);
  }
  return bound;
}
inline constexpr auto kLaneReadLimit = lane_bound(true);
inline constexpr auto kLaneFloor = lane_bound(false);

}  // namespace detail

// How many request bytes a listener buffers before the operation is known:
// the largest request any of its operations may send.
[[nodiscard]] constexpr std::size_t lane_read_limit(Lane lane) noexcept {
  return detail::kLaneReadLimit[static_cast<std::size_t>(lane)];
}

// How many request bytes an operation may send on a listener: its own size
// where the listener serves it, else the listener's smallest (the request is
// refused as too large before the lane check refuses it).
[[nodiscard]] constexpr std::size_t request_limit(Lane lane, Operation op) noexcept {
  return lane_serves(lane, op) ? request_bytes(info(op).size)
                               : detail::kLaneFloor[static_cast<std::size_t>(lane)];
}

// The private control class an operation is sequenced under; 0 for an
// unsequenced or self-admitted one.
[[nodiscard]] constexpr std::uint8_t operation_class(Operation op) noexcept {
  const Gate gate = info(op).gate;
  return gate == Gate::unsequenced || gate == Gate::self_admitted ? 0 : static_cast<std::uint8_t>(gate);
}

// The operations of one family in index order.
template <Family F>
inline constexpr auto kOperationsOf = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& row : detail::kOperations) n += row.family == F ? 1 : 0;
    return n;
  }();
  std::array<Operation, count> ops{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    if (detail::kOperations[i].family == F) ops[at++] = operation_at(i);
  }
  return ops;
}();

// Exact, case-sensitive match against the names.
[[nodiscard]] std::optional<Operation> operation_by_name(std::string_view name) noexcept;
// 0 to kOperationCount - 1; anything else is unknown.
[[nodiscard]] std::optional<Operation> operation_by_index(std::uint64_t index) noexcept;

namespace detail {

// Whatever a row states must hold together; each check names the mistake it
// catches.
constexpr bool rows_are_consistent() {
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    const auto& row = kOperations[i];
    // Indices are the row positions: no gap, no repeat, no reordering.
    if (kRowIndex[i] != i) return false;
    // The bootstrap lane runs beside the sequencing gate, and only it does.
    if ((row.gate == Gate::unsequenced) != (row.lane == Lane::vault_bootstrap)) return false;
    // An operation admits on tokens unless its family admits it itself.
    if ((row.gate == Gate::self_admitted) != row.tokens.empty()) return false;
    // Only the runtime lane has operations beside its dispatch lock.
    if (row.mode != DispatchMode::locked && row.lane != Lane::runtime_control) return false;
    // A guarded export needs a guard; the runtime lane exports nothing.
    if (row.shutdown_export == ShutdownExport::guarded && row.guard == Token::none) return false;
    if (row.shutdown_export != ShutdownExport::never && row.lane == Lane::runtime_control) return false;
  }
  return true;
}

constexpr bool families_are_served() {
  std::array<bool, kFamilyCount> used{};
  for (const auto& row : kOperations) used[static_cast<std::size_t>(row.family)] = true;
  for (bool u : used) {
    if (!u) return false;
  }
  return true;
}

}  // namespace detail

static_assert(std::size(detail::kRowIndex) == kOperationCount);
static_assert(kOperationCount <= 256, "Operation is one byte on the wire");
static_assert(detail::rows_are_consistent(), "an operation row contradicts itself (see operations.def)");
static_assert(detail::families_are_served(), "a family row has no operation");

}  // namespace kelto::runtime_control
