#include "runtime/channel/families/durable/lifecycle.hpp"

#include "kelto_durable_control_contract/approval.hpp"
#include "kelto_durable_control_contract/transitions.hpp"
#include "runtime/channel/families/durable/responses.hpp"

namespace kelto::runtime_control::durable::lifecycle {

namespace contract = durable_control_contract;

namespace {

WireResponse transition_answer(const contract::ContractCheck& check) {
  if (!check) return lifecycle_answer(false, contract_refusal_code(check.error()));
  return lifecycle_answer(true, "durable_control_transition_allowed");
}

// Runs `serve` with the table locked for the whole claim or release; a
// poisoned lock answers "rejected" before the payload is looked at. A fault
// inside `serve` leaves the lock poisoned for the rest of the session.
template <class Table, class Serve>
WireResponse with_table(Guarded<Table>& table, Serve&& serve) {
  auto locked = table.lock(kPoisoned);
  if (!locked) return WireResponse::rejected(kPoisoned);
  return serve(**locked);
}

}  // namespace

WireResponse validate_run_transition(std::string current_status, std::string target_status,
                                     std::uint64_t expected_state_version, std::uint64_t actual_state_version,
                                     bool publication_committed) {
  auto current = parse_run_status(current_status);
  if (!current) return lifecycle_answer(false, current.error().code());
  auto target = parse_run_status(target_status);
  if (!target) return lifecycle_answer(false, target.error().code());
  return transition_answer(contract::transitions::validate_transition(*current, *target, expected_state_version,
                                                                      actual_state_version, publication_committed));
}

WireResponse validate_client_command_settlement(std::string current_status, std::string target_status,
                                                std::uint64_t expected_state_version,
                                                std::uint64_t actual_state_version,
                                                std::string accepted_request_digest, std::string receipt_digest) {
  auto current = parse_run_status(current_status);
  if (!current) return lifecycle_answer(false, current.error().code());
  auto target = parse_run_status(target_status);
  if (!target) return lifecycle_answer(false, target.error().code());
  return transition_answer(contract::transitions::validate_command_action_settlement(
      *current, *target, expected_state_version, actual_state_version, accepted_request_digest, receipt_digest));
}

WireResponse approval_resolution_answer(const contract::ContractCheck& check) {
  if (!check) return lifecycle_answer(false, contract_refusal_code(check.error()));
  return lifecycle_answer(true, "durable_control_approval_resolution_allowed");
}

WireResponse durable_approval_claim(const DurableContext& context, std::string run_id,
                                    std::uint64_t expected_state_version, std::string pending_request_id,
                                    std::string request_id, bool /*approved: no check depends on it*/) {
  return with_table(context.leases->approvals, [&](DurableApprovalLeases& table) {
    if (!follows_identifier_rule(run_id)) return lifecycle_answer(false, "durable_control_run_id_invalid");
    if (!follows_identifier_rule(pending_request_id) || !follows_identifier_rule(request_id)) {
      return lifecycle_answer(false, "durable_control_approval_request_invalid");
    }
    // Equal versions: only the request comparison can refuse.
    auto matches = contract::approval::validate_approval_resolution_ref(expected_state_version, expected_state_version,
                                                                        pending_request_id, request_id);
    if (!matches) return lifecycle_answer(false, contract_refusal_code(matches.error()));
    const LeaseInstant now = context.leases->clock();
    table.purge(now);
    if (table.leases.contains(run_id)) return lifecycle_answer(false, "durable_control_approval_already_claimed");
    table.leases.emplace(std::move(run_id), DurableApprovalLease{.pending_request_id = std::move(pending_request_id),
                                                                 .expected_state_version = expected_state_version,
                                                                 .expires_at = now + kDurableLeaseLifetime});
    return lifecycle_answer(true, "durable_control_approval_claimed");
  });
}

WireResponse durable_approval_release(const DurableContext& context, std::string run_id,
                                      std::uint64_t expected_state_version, std::string pending_request_id,
                                      bool committed) {
  return with_table(context.leases->approvals, [&](DurableApprovalLeases& table) {
    if (!follows_identifier_rule(run_id)) return lifecycle_answer(false, "durable_control_run_id_invalid");
    if (!follows_identifier_rule(pending_request_id)) {
      return lifecycle_answer(false, "durable_control_approval_request_invalid");
    }
    table.purge(context.leases->clock());
    auto lease = table.leases.find(run_id);
    if (lease == table.leases.end()) return lifecycle_answer(false, "durable_control_approval_lease_not_found");
    if (lease->second.pending_request_id != pending_request_id ||
        lease->second.expected_state_version != expected_state_version) {
      return lifecycle_answer(false, "durable_control_approval_lease_mismatch");
    }
    table.leases.erase(lease);
    return lifecycle_answer(true, committed ? "durable_control_approval_committed" : "durable_control_approval_rolled_back");
  });
}

WireResponse durable_publication_claim(const DurableContext& context,
                                       const durable_publication_store::PublicationRequest& request) {
  auto claimed = durable_publication_store::claim_publication({.data_root = context.data_root->get()}, request);
  if (!claimed) return lifecycle_answer(false, claimed.error().code());
  return lifecycle_answer(true, "durable_control_publication_claimed");
}

WireResponse durable_publication_release(const DurableContext& context,
                                         const durable_publication_store::PublicationRelease& request) {
  auto released = durable_publication_store::release_publication({.data_root = context.data_root->get()}, request);
  if (!released) return lifecycle_answer(false, released.error().code());
  return lifecycle_answer(true, *released == durable_publication_store::PublicationOutcome::committed
                                    ? "durable_control_publication_committed"
                                    : "durable_control_publication_rolled_back");
}

WireResponse durable_cancellation_claim(const DurableContext& context, std::string run_id,
                                        std::uint64_t expected_state_version) {
  return with_table(context.leases->cancellations, [&](DurableCancellationLeases& table) {
    if (!follows_identifier_rule(run_id)) return lifecycle_answer(false, "durable_control_run_id_invalid");
    const LeaseInstant now = context.leases->clock();
    table.purge(now);
    if (table.leases.contains(run_id)) return lifecycle_answer(false, "durable_control_cancellation_already_claimed");
    table.leases.emplace(std::move(run_id), DurableCancellationLease{.expected_state_version = expected_state_version,
                                                                     .expires_at = now + kDurableLeaseLifetime});
    return lifecycle_answer(true, "durable_control_cancellation_claimed");
  });
}

WireResponse durable_cancellation_release(const DurableContext& context, std::string run_id,
                                          std::uint64_t expected_state_version, bool committed) {
  return with_table(context.leases->cancellations, [&](DurableCancellationLeases& table) {
    if (!follows_identifier_rule(run_id)) return lifecycle_answer(false, "durable_control_run_id_invalid");
    table.purge(context.leases->clock());
    auto lease = table.leases.find(run_id);
    if (lease == table.leases.end()) return lifecycle_answer(false, "durable_control_cancellation_lease_not_found");
    if (lease->second.expected_state_version != expected_state_version) {
      return lifecycle_answer(false, "durable_control_cancellation_lease_mismatch");
    }
    table.leases.erase(lease);
    return lifecycle_answer(true, committed ? "durable_control_cancellation_committed"
                                            : "durable_control_cancellation_rolled_back");
  });
}

WireResponse persist_run_cancellation(const DurableContext& context,
                                      const durable_run_store::cancellation::CancellationRequest& request) {
  namespace cancellation = durable_run_store::cancellation;
  // The store signals after its transaction has ended; the broker's own
  // result never changes the answer.
  auto stored = cancellation::persist_cancellation_observed(
      {.data_root = context.data_root->get(), .signal = context.signal_cancellation}, request);
  if (!stored) return outcome_answer(false, "", std::nullopt, stored.error().code());
  return outcome_answer(true, cancellation::outcome_word(stored->outcome), stored->state_version,
                        cancellation::outcome_reason_code(stored->outcome));
}

WireResponse durable_scheduler_claim(const DurableContext& context, std::string run_id, std::string worker_id) {
  return with_table(context.leases->scheduler, [&](DurableSchedulerLeases& table) {
    if (!follows_identifier_rule(run_id)) return scheduler_answer("", "durable_control_run_id_invalid");
    if (!follows_identifier_rule(worker_id)) return scheduler_answer("", "durable_control_scheduler_worker_invalid");
    const LeaseInstant now = context.leases->clock();
    table.purge(now);
    // Never extends a live lease, not even for its own holder.
    if (table.leases.contains(run_id)) return scheduler_answer("", "durable_control_scheduler_already_claimed");
    table.leases.emplace(std::move(run_id), DurableSchedulerLease{.worker_id = std::move(worker_id),
                                                                  .expires_at = now + kDurableLeaseLifetime});
    return scheduler_answer("claimed", "durable_control_scheduler_claimed");
  });
}

WireResponse durable_scheduler_release(const DurableContext& context, std::string run_id, std::string worker_id,
                                       bool committed) {
  return with_table(context.leases->scheduler, [&](DurableSchedulerLeases& table) {
    if (!follows_identifier_rule(run_id)) return scheduler_answer("", "durable_control_run_id_invalid");
    if (!follows_identifier_rule(worker_id)) return scheduler_answer("", "durable_control_scheduler_worker_invalid");
    table.purge(context.leases->clock());
    auto lease = table.leases.find(run_id);
    if (lease == table.leases.end()) return scheduler_answer("", "durable_control_scheduler_lease_not_found");
    if (lease->second.worker_id != worker_id) return scheduler_answer("", "durable_control_scheduler_lease_mismatch");
    table.leases.erase(lease);
    return committed ? scheduler_answer("committed", "durable_control_scheduler_committed")
                     : scheduler_answer("rolled_back", "durable_control_scheduler_rolled_back");
  });
}

}  // namespace kelto::runtime_control::durable::lifecycle
