#pragma once

// The check of a qualification experiment: the runtime's account of its
// probe jobs, matched job by job with the desktop's own records, and its
// calibrations, bound to the runtime's fingerprints and the corpus. Only an
// experiment that passes becomes the qualification records later jobs must
// present.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/json.hpp"
#include "kelto_core/result.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {

using JobTable = std::map<std::string, std::shared_ptr<Job>>;

// Whether the value is present and the text `expected`.
[[nodiscard]] bool text_is(const json::Value* value, std::string_view expected);

// The runtime's adapter fingerprint and identity fingerprint (the digest of
// its engine record), both fixed by prepare into the engine record.
[[nodiscard]] std::string runtime_adapter_fingerprint(const Runtime& runtime);
[[nodiscard]] std::string runtime_identity_fingerprint(const Runtime& runtime);

// The qualification record of each purpose, or a reason code. The caller
// holds the services lock; each job is locked in turn and none is changed.
[[nodiscard]] Result<std::map<std::string, json::Value>> validate_experiment(const JobTable& jobs,
                                                                            const Runtime& runtime,
                                                                            const json::Value& experiment,
                                                                            std::string_view endpoint);

// Whether the engine's answer to a corpus case is well formed and
// self-consistent for the model; else "system_one_local_engine_unqualified".
[[nodiscard]] Status validate_case(const json::Value& corpus_case, const json::Value& answer,
                                   std::string_view model_id);

// A finite JSON number from 0 to 1, as a double.
[[nodiscard]] Result<double> probability(const json::Value& value);

}  // namespace kelto::runtime_control::managed::system_one
