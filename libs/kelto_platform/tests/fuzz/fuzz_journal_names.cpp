// Entry names of a content-free journal folder: whatever another process
// put there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kelto_platform/content_free_journal.hpp"
#include "kelto_platform/private_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  bool record = kelto::platform::ContentFreeJournal::is_record_name(name);
  if (record && name.size() != 71) __builtin_trap();
  if (size > 71) (void)kelto::platform::private_file::is_temporary_of(name, name.substr(1, 71));
  return 0;
}
