#pragma once

// System-one qualification: prepare (the adapter checked, a runtime recorded
// with a pending qualification and its permit), the probe jobs run under it,
// commit (the experiment validated into one record per purpose) or abort.

#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/catalog.hpp"
#include "runtime/channel/families/managed/managed_state.hpp"
#include "runtime/channel/families/managed/session_context.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/corpus.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"
#include "runtime/channel/families/managed/wire_payloads.hpp"
#include "runtime/channel/protocol/wire_response.hpp"

namespace kelto::runtime_control::managed::system_one {

// "system_one_qualify" on the control channel's connection thread; the whole
// operation holds the services lock.
[[nodiscard]] WireResponse system_one_qualify(const SessionContext& session, ManagedState& state,
                                              const payload::SystemOneQualify& request);

// The phase a payload names ("prepare", "commit" or "abort") when it is an
// object with exactly that phase's members; else "system_one_request_invalid".
// A repeated member counts once.
[[nodiscard]] Result<std::string> qualification_phase(const json::Value& payload);

// The phases, on services the caller holds locked, for the engine that
// `require_owned` proved. Each answers its object before `reply`, or a
// reason code; a refusal changes nothing.
[[nodiscard]] Result<json::Value> prepare_qualification(ManagedServices& services, const Binding& binding,
                                                        const OwnedEngine& engine, const json::Value& payload);
[[nodiscard]] Result<json::Value> commit_qualification(ManagedServices& services, const Binding& binding,
                                                       const OwnedEngine& engine, const json::Value& payload);
// Invalidates the runtime of the binding's base whose pending qualification
// the id names, and cancels that qualification's probe jobs.
[[nodiscard]] Status abort_qualification(SystemOneState& state, const Binding& binding,
                                         const json::Value* qualification_id);

}  // namespace kelto::runtime_control::managed::system_one
