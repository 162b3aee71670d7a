// A qualification experiment and an engine's case answer, both written by
// the runtime: read against a prepared engine runtime and the built-in
// corpus.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/jobs.hpp"
#include "runtime/channel/families/managed/system_one/corpus.hpp"
#include "runtime/channel/families/managed/system_one/experiment.hpp"
#include "runtime/channel/families/managed/system_one/qualification.hpp"

namespace {

using namespace kelto::runtime_control::managed;
using namespace kelto::runtime_control::managed::system_one;
namespace json = kelto::json;

struct Prepared {
  ManagedServices services;
  Binding binding;
  json::Value corpus;

  Prepared() {
    binding.receipt = std::string(48, 'a');
    binding.owner = {"p", "a", "t", "w"};
    binding.catalog_model_id = "norrel-flash";
    binding.model_id = std::string(kGgufModel);
    binding.runtime_target = "nvidia_cuda";
    binding.runtime_generation = "g";
    binding.execution_fingerprint = std::string(64, 'e');
    binding.purpose = "find_by_meaning";
    json::Value payload = json::Object{};
    payload.push("phase", "prepare");
    payload.push("adapter_fingerprint", compiled_adapter_fingerprint().value());
    if (!prepare_qualification(services, binding, {std::string(64, '1'), std::string(64, '2'), "http://127.0.0.1:1"},
                               payload)) {
      __builtin_trap();
    }
    corpus = system_one::corpus().value();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Prepared prepared;
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto& state = actor_state(prepared.services);
  // No probe job exists, so no experiment can be accepted.
  if (validate_experiment(state.jobs, *state.runtime, *value, "http://127.0.0.1:1")) __builtin_trap();
  for (const auto& purpose : prepared.corpus.find("purposes")->as_object()) {
    for (const auto& item : purpose.value.find("cases")->as_array()) {
      (void)validate_case(item, *value, kGgufModel);
      (void)validate_case(item, *value, kMlxModel);
    }
  }
  if (auto list = probability_list(*value)) {
    for (double p : *list) {
      if (!(p >= 0.0 && p <= 1.0)) __builtin_trap();
    }
  }
  return 0;
}
