// Fuzz target: the readers of stored login records and of what they hold
// (owners, destinations, rotations, phone relay scopes), each given the same
// parsed value, then the record's validation and summary on what reads.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "read_as.hpp"
#include "runtime/credentials/types/record.hpp"

using kelto::fuzzing::read_as;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = kelto::json::parse(text);
  if (!value) return 0;
  CredentialOwner owner;
  if (read_as(*value, owner)) (void)owner.prefix();
  Destination destination;
  if (read_as(*value, destination)) {
    (void)destination.validate();
    (void)destination.label();
  }
  Rotation rotation;
  (void)read_as(*value, rotation);
  MobileRelayScope scope;
  (void)read_as(*value, scope);
  CredentialRecord record;
  if (read_as(*value, record)) {
    (void)record.validate(record.owner, record.credential_id);
    (void)record.summary(1);
  }
  (void)read_credential_record(text);
  return 0;
}
