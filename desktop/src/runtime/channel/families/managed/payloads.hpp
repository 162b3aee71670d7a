#pragma once

// The managed family's operations and their payload types (see
// protocol/payload_type.hpp).

#include "runtime/channel/protocol/payload_type.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"

namespace kelto::runtime_control {

KELTO_CONTROL_PAYLOAD(start_backend, payload::StartBackend)
KELTO_CONTROL_PAYLOAD(status_backend, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(source_backend_attestation, payload::SourceBackendAttestation)
KELTO_CONTROL_PAYLOAD(stop_backend, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(start_stt, payload::StartStt)
KELTO_CONTROL_PAYLOAD(status_stt, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stt_inventory, IgnoredMembers)
KELTO_CONTROL_PAYLOAD(stop_stt, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(start_tts, payload::StartTts)
KELTO_CONTROL_PAYLOAD(status_tts, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stop_tts, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(observe_model_preparation, payload::PreparationReceipt)
KELTO_CONTROL_PAYLOAD(promote_model_preparation, payload::PromoteModelPreparation)
KELTO_CONTROL_PAYLOAD(cancel_model_preparation, payload::PreparationReceipt)
KELTO_CONTROL_PAYLOAD(start_llama, payload::StartLlama)
KELTO_CONTROL_PAYLOAD(gpu_capacity, payload::GpuCapacity)
KELTO_CONTROL_PAYLOAD(mark_gpu_ready, payload::MarkGpuReady)
KELTO_CONTROL_PAYLOAD(status_llama, payload::StatusLlama)
KELTO_CONTROL_PAYLOAD(stop_llama, payload::StopLlama)
KELTO_CONTROL_PAYLOAD(system_one_status, payload::SystemOneStatus)
KELTO_CONTROL_PAYLOAD(system_one_begin, payload::SystemOneBegin)
KELTO_CONTROL_PAYLOAD(system_one_poll, payload::SystemOneJob)
KELTO_CONTROL_PAYLOAD(system_one_cancel, payload::SystemOneJob)
KELTO_CONTROL_PAYLOAD(system_one_qualify, payload::SystemOneQualify)
KELTO_CONTROL_PAYLOAD(start_gateway_edge, payload::StartGatewayEdge)
KELTO_CONTROL_PAYLOAD(status_gateway_edge, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stop_gateway_edge, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(start_gateway_worker, payload::StartGatewayWorker)
KELTO_CONTROL_PAYLOAD(status_gateway_worker, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stop_gateway_worker, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(start_vault, payload::StartVault)
KELTO_CONTROL_PAYLOAD(status_vault, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stop_vault, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(start_google_mcp, payload::StartGoogleMcp)
KELTO_CONTROL_PAYLOAD(status_google_mcp, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stop_google_mcp, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(start_internet_mcp, payload::StartInternetMcp)
KELTO_CONTROL_PAYLOAD(status_internet_mcp, payload::ServiceReceipt)
KELTO_CONTROL_PAYLOAD(stop_internet_mcp, payload::ServiceReceipt)

}  // namespace kelto::runtime_control
