#pragma once

// The wake-up scheduler's operations: each hands its payload to the wake-up
// store as it came, and turns the store's result into the answer. They keep
// no state and take no lock of the desktop; the store's immediate
// transaction and its fencing conditions arbitrate between workers.

#include <string_view>

#include "runtime/channel/families/durable/dispatch.hpp"
#include "runtime/channel/protocol/wire_response.hpp"
#include "runtime/lifetime/wake_up_store/wake_up_store.hpp"

namespace kelto::runtime_control::durable::scheduler {

// The decision word of an outcome status: the status itself for the eight
// outcome words (exact, case-sensitive), "" for anything else.
[[nodiscard]] std::string_view wake_up_outcome_decision(std::string_view status) noexcept;

// The tag that names the desktop as the owner of scheduler transactions.
inline constexpr std::string_view kTransactionOwner = "desk";

[[nodiscard]] WireResponse scheduled_contract_capabilities();
[[nodiscard]] WireResponse persist_wake_up_run_claim(const DurableContext& context,
                                                     const wake_up_store::run_lease::LeaseRequest& request);
[[nodiscard]] WireResponse renew_wake_up_run_lease(const DurableContext& context,
                                                   const wake_up_store::run_lease::LeaseRequest& request);
[[nodiscard]] WireResponse persist_wake_up_run_outcome(const DurableContext& context,
                                                       const wake_up_store::run_outcome::OutcomeRequest& request);
[[nodiscard]] WireResponse recover_wake_up_run(const DurableContext& context,
                                               const wake_up_store::stale_recovery::RecoveryRequest& request);
[[nodiscard]] WireResponse persist_wake_up_schedule_tick(const DurableContext& context,
                                                         const wake_up_store::schedule_tick::TickRequest& request);

}  // namespace kelto::runtime_control::durable::scheduler
