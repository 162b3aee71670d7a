#pragma once

// The durable run control family: run transition checks, short exclusive
// claims on approvals, publications, cancellations and scheduler steps, and
// the wake-up scheduler's store transactions. The dispatcher routes each
// operation to its handler in lifecycle.hpp or scheduler.hpp and sends the
// handler's answer unchanged.

#include <memory>
#include <string_view>

#include "kelto_core/result.hpp"
#include "kelto_durable_control_contract/contract_error.hpp"
#include "kelto_durable_control_contract/run_status.hpp"
#include "runtime/channel/dispatch/family_handler.hpp"
#include "runtime/channel/families/durable/leases.hpp"
#include "runtime/lifetime/durable_run_store.hpp"

namespace kelto::runtime_control::durable {

// What the family sees of its session: the lease tables, the data root the
// runtime's databases must lie in, and how a stored cancellation reaches the
// session's credential broker.
struct DurableContext {
  DurableLeaseTables* leases = nullptr;
  const SessionDataRoot* data_root = nullptr;
  durable_run_store::cancellation::RunCancellationSignal signal_cancellation;
};

// The answer of one durable operation. An operation of another family is a
// wiring fault that must not take the desktop down: it gets no answer (the
// connection is closed) and nothing of it is logged.
[[nodiscard]] WireResponse dispatch_durable_operation(const DurableContext& context, WireOperation operation);

[[nodiscard]] std::shared_ptr<FamilyHandler> durable_handler(DurableContext context);

// A status word after a Unicode white-space trim and ASCII-only lower-casing,
// else "durable_control_invalid_status".
[[nodiscard]] Result<durable_control_contract::DurableRunStatus> parse_run_status(std::string_view text);

// 1 to 256 bytes, none below 0x20 and no 0x7F; nothing is trimmed.
[[nodiscard]] bool follows_identifier_rule(std::string_view text) noexcept;

// The reason code every durable handler answers for a contract refusal.
[[nodiscard]] std::string_view contract_refusal_code(const durable_control_contract::DurableControlError& refusal) noexcept;

}  // namespace kelto::runtime_control::durable
