#pragma once

// The closed vocabulary of the runtime control channel: 216 operations, each
// with its wire name, index, serving family and payload shape.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto::runtime_control {

enum class Operation : std::uint8_t {
#define KELTO_OPERATION(index, name, Type, family, shape, record) name = index,
#include "runtime/channel/protocol/operations.def"
#undef KELTO_OPERATION
};

inline constexpr std::size_t kOperationCount = 216;

enum class Family : std::uint8_t {
  private_inference,
  script_runtime,
  recording_audio,
  speech,
  credential_management,
  managed,
  worker_authority,
  notifications,
  keep_awake,
  viewer,
  viewer_library,
  vault_bootstrap,
  local_tools,
  browser,
  durable,
  gateway,
};

// How an operation's own members, beside "operation", are read.
enum class Shape : std::uint8_t {
  no_payload,       // every member ignored
  no_fields,        // any member makes the request unreadable
  inline_fields,    // the operation's fields; unknown keys ignored
  carried_request,  // one family request under "request"; other keys ignored
  named_record,     // one record of the serving family; unknown keys refused
  library_request,  // the payload object itself is a tagged library request
};

struct OperationInfo {
  std::string_view name;
  Family family;
  Shape shape;
};

[[nodiscard]] const OperationInfo& info(Operation op) noexcept;
[[nodiscard]] inline std::string_view name_of(Operation op) noexcept { return info(op).name; }
[[nodiscard]] inline Family family_of(Operation op) noexcept { return info(op).family; }

// Exact, case-sensitive match against the 216 names.
[[nodiscard]] std::optional<Operation> operation_by_name(std::string_view name) noexcept;
// 0 to 215; anything else is unknown.
[[nodiscard]] std::optional<Operation> operation_by_index(std::uint64_t index) noexcept;

}  // namespace kelto::runtime_control
