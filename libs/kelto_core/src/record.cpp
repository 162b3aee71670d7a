#include "kelto_core/record.hpp"

#include <charconv>

namespace kelto::json {

void append_unsigned(std::string& out, std::uint64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_signed(std::string& out, std::int64_t value) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void Codec<Value>::write(std::string& out, const Value& v) {
  // Generic values are maps: sorted keys, the last repeated key winning, text
  // written as is.
  auto text = write_sorted(v, SortedWriteOptions{.escape_from = 0x110000,
                                                 .allow_fractional = true,
                                                 .refuse_duplicates = false});
  out.append(*text);
}

}  // namespace kelto::json
