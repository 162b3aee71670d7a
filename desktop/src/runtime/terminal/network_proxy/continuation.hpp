#pragma once

// The records that carry a command's network across the control channel: the
// admission of a command to its proxy, the source that names one held
// connection, and the owner of both. They arrive from the runtime, so a
// record that decodes is not yet trusted: every user validates it first.
// Refusals are "terminal_request_invalid", or the policy's own code.

#include <string_view>

#include "kelto_core/result.hpp"
#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::network_proxy {

using runtime_control::CommandNetworkAdmission;
using runtime_control::CommandNetworkOwner;
using runtime_control::CommandNetworkProtocol;
using runtime_control::CommandNetworkSource;
using runtime_control::ConnectionDecision;
using runtime_control::ManagedNetworkPolicy;

namespace continuation {

// The one rule for the free-form identifiers of the terminal family: 1 to
// 256 bytes of UTF-8, no control, delete, C1 or bidirectional embedding,
// override or isolate character, and no Unicode white space at either end.
[[nodiscard]] Status identity(std::string_view text);

// 64 lower-case hexadecimal digits: the form of 32 bytes.
[[nodiscard]] bool revision_text(std::string_view text) noexcept;

}  // namespace continuation

[[nodiscard]] Status validate_source(const CommandNetworkSource& source);

// The policy's own validation, supplied by the network controls.
using PolicyValidation = Status (*)(const ManagedNetworkPolicy&);

[[nodiscard]] Status validate_admission(const CommandNetworkAdmission& admission,
                                        PolicyValidation validate_policy);

}  // namespace kelto::network_proxy
