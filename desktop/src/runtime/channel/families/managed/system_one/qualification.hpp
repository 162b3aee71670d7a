#pragma once

// System-one qualification: the corpus built into the program, the probes a
// pending qualification may run, and the validation of the experiment that
// establishes the engine runtime.

#include <map>
#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::system_one {

// The parsed qualification corpus, or "system_one_local_engine_unqualified".
[[nodiscard]] Result<json::Value> corpus();
// The overflow probe for a model id.
[[nodiscard]] json::Value overflow_request(std::string_view model_id);
// Whether a pending qualification may run this request as a probe; a
// failure is the corpus's reason code.
[[nodiscard]] Result<bool> allowed_probe(const Binding& binding, const json::Value& request);

// "system_one_qualify" on the control channel's connection thread.
[[nodiscard]] WireResponse system_one_qualify(const SessionContext& session, ManagedState& state,
                                              const payload::SystemOneQualify& request);

}  // namespace kelto::runtime_control::managed::system_one
