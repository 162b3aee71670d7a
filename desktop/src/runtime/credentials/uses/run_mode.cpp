#include "runtime/credentials/uses/run_mode.hpp"

#include <cstddef>

namespace kelto::credentials::uses {

Result<CredentialRunMode> read_run_mode(json::Value& value, RunModeSource source) {
  constexpr std::size_t kModes = json::enum_names<CredentialRunMode>.size();
  if (source == RunModeSource::buffered && value.kind() == json::Kind::unsigned_integer) {
    if (value.as_unsigned() >= kModes) return fail("json_number_out_of_range");
    return static_cast<CredentialRunMode>(value.as_unsigned());
  }
  CredentialRunMode mode{};
  KELTO_TRY_STATUS(json::Codec<CredentialRunMode>::read(value, mode));
  return mode;
}

}  // namespace kelto::credentials::uses
