#pragma once

// The handlers of the run transition checks and of the approval,
// publication, cancellation and scheduler claims. Each returns its complete
// answer; a lease table's poisoned lock is the only "rejected" answer.

#include <cstdint>
#include <string>

#include "runtime/channel/families/durable/dispatch.hpp"
#include "runtime/channel/protocol/wire_response.hpp"
#include "runtime/lifetime/durable_publication_store.hpp"

namespace kelto::runtime_control::durable::lifecycle {

[[nodiscard]] WireResponse validate_run_transition(std::string current_status, std::string target_status,
                                                   std::uint64_t expected_state_version,
                                                   std::uint64_t actual_state_version, bool publication_committed);
[[nodiscard]] WireResponse validate_client_command_settlement(std::string current_status, std::string target_status,
                                                              std::uint64_t expected_state_version,
                                                              std::uint64_t actual_state_version,
                                                              std::string accepted_request_digest,
                                                              std::string receipt_digest);
// The answer of the approval resolution check, which has no handler of its
// own: the dispatcher runs the contract check and answers from it.
[[nodiscard]] WireResponse approval_resolution_answer(const durable_control_contract::ContractCheck& check);

[[nodiscard]] WireResponse durable_approval_claim(const DurableContext& context, std::string run_id,
                                                  std::uint64_t expected_state_version,
                                                  std::string pending_request_id, std::string request_id,
                                                  bool approved);
[[nodiscard]] WireResponse durable_approval_release(const DurableContext& context, std::string run_id,
                                                    std::uint64_t expected_state_version,
                                                    std::string pending_request_id, bool committed);
[[nodiscard]] WireResponse durable_publication_claim(const DurableContext& context,
                                                     const durable_publication_store::PublicationRequest& request);
[[nodiscard]] WireResponse durable_publication_release(const DurableContext& context,
                                                       const durable_publication_store::PublicationRelease& request);
[[nodiscard]] WireResponse durable_cancellation_claim(const DurableContext& context, std::string run_id,
                                                      std::uint64_t expected_state_version);
[[nodiscard]] WireResponse durable_cancellation_release(const DurableContext& context, std::string run_id,
                                                        std::uint64_t expected_state_version, bool committed);
[[nodiscard]] WireResponse persist_run_cancellation(const DurableContext& context,
                                                    const durable_run_store::cancellation::CancellationRequest& request);
[[nodiscard]] WireResponse durable_scheduler_claim(const DurableContext& context, std::string run_id,
                                                   std::string worker_id);
[[nodiscard]] WireResponse durable_scheduler_release(const DurableContext& context, std::string run_id,
                                                     std::string worker_id, bool committed);

}  // namespace kelto::runtime_control::durable::lifecycle
