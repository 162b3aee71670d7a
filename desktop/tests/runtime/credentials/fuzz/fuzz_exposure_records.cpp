// Fuzz target: the readers of stored exposure and clean-up records and of
// exposure journal entries: the records from the same parsed value, the
// clean-up's checks against an entry built from what read, and the key and
// journal-name rules over the raw text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "read_as.hpp"
#include "runtime/credentials/exposure/catalog.hpp"
#include "runtime/credentials/exposure/cleanup.hpp"
#include "runtime/credentials/exposure/recovery_store.hpp"
#include "runtime/credentials/exposure/registry.hpp"

using kelto::fuzzing::read_as;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelto::credentials::exposure;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)exposure_digest(text);
  (void)exposure_journal_name(text);
  (void)cleanup::cleanup_path(text);
  auto value = kelto::json::parse(text);
  if (!value) return 0;
  const std::string key =
      "profiles/" + std::string(64, 'a') + "/owners/" + std::string(64, 'b') + "/exposures/" + std::string(64, 'c');
  ExposureRecord record;
  if (read_as(*value, record)) {
    std::string written;
    record.write_json(written);
    ExposureRegistry registry;
    (void)protect_record(registry, record);
    (void)CleanupRecord{}.validate(CatalogEntry{key, record, 1});
  }
  CleanupRecord cleanup;
  if (read_as(*value, cleanup)) {
    (void)cleanup.validate_identity(key);
    (void)cleanup.validate(CatalogEntry{key, ExposureRecord{}, cleanup.exposure_version});
  }
  return 0;
}
