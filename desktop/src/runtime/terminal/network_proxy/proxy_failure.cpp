#include "runtime/terminal/network_proxy/proxy_failure.hpp"

#include <algorithm>
#include <array>

namespace kelto::network_proxy {

namespace {

struct Row {
  std::string_view code;
  std::string_view sentence;
};

// Indexed by the failure's value; the texts are part of the command's result
// and never change.
constexpr std::array<Row, 15> kRows{{
    {"command_network_request_invalid", "The command's connection request could not be safely parsed."},
    {"command_network_destination_denied",
     "The command's destination was refused by its current network controls."},
    {"shared_destination_protocol_unconfirmed",
     "KELTO could not confirm the connection protocol required by this shared destination rule. This "
     "connection was refused."},
    {"command_network_request_denied",
     "The command's HTTP request was refused by its current request restrictions."},
    {"command_network_inspection_unavailable",
     "KELTO could not safely inspect this command protocol. This action was refused."},
    {"command_network_vault_unavailable",
     "The command's inspected connection requires the current profile's available Vault. Restore Vault "
     "access before retrying this action."},
    {"command_network_trust_unavailable",
     "The command's upstream TLS certificate could not be verified. Check the destination and the selected "
     "CA bundle before retrying this action."},
    {"command_network_proxy_unavailable",
     "The command's configured upstream proxy could not be safely used. Check Network settings and the "
     "proxy, then retry this action."},
    {"command_network_destination_ask", "The command's original connection requires a person to decide."},
    {"command_network_destination_changed",
     "The command's destination changed before delivery. Inspect the result before retrying."},
    {"command_network_resolution_unavailable",
     "KELTO could not safely resolve the command's destination. Inspect the result before retrying."},
    {"command_network_transport_unavailable",
     "The command's original connection could not continue. Delivery is unconfirmed; inspect the result "
     "before retrying."},
    {"command_network_cancelled",
     "The command's original connection was cancelled. Delivery is unconfirmed; inspect the result before "
     "retrying."},
    {"command_network_capacity_unavailable",
     "The command's connection capacity is unavailable. Inspect the result before retrying."},
    {"command_network_source_unavailable",
     "KELTO could not verify the command's original connection. Delivery is unconfirmed; inspect the result "
     "before retrying."},
}};

const Row* row_of(ProxyFailure failure) noexcept {
  const auto index = static_cast<std::size_t>(failure);
  return index < kRows.size() ? &kRows[index] : nullptr;
}

}  // namespace

std::string_view failure_code(ProxyFailure failure) noexcept {
  const Row* row = row_of(failure);
  return row != nullptr ? row->code : std::string_view{};
}

std::string_view failure_sentence(ProxyFailure failure) noexcept {
  const Row* row = row_of(failure);
  return row != nullptr ? row->sentence : std::string_view{};
}

void CommandFindings::add(ProxyFailure failure) {
  if (row_of(failure) == nullptr) return;
  if (std::find(seen_.begin(), seen_.end(), failure) != seen_.end()) return;
  seen_.push_back(failure);
}

std::vector<TerminalNetworkFinding> CommandFindings::findings() const {
  std::vector<TerminalNetworkFinding> out;
  out.reserve(seen_.size());
  for (ProxyFailure failure : seen_) {
    const Row* row = row_of(failure);
    out.push_back({row->code, row->sentence});
  }
  return out;
}

}  // namespace kelto::network_proxy
