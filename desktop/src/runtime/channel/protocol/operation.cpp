#include "runtime/channel/protocol/operation.hpp"

#include <algorithm>
#include <array>

namespace kelto::runtime_control {

namespace {

struct NameIndex {
  std::string_view name;
  Operation op;
};

// Names sorted once for binary search.
constexpr auto kByName = [] {
  std::array<NameIndex, kOperationCount> sorted{};
  for (std::size_t i = 0; i < kOperationCount; ++i) {
    sorted[i] = {detail::kOperations[i].name, operation_at(i)};
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const NameIndex& a, const NameIndex& b) { return a.name < b.name; });
  return sorted;
}();

}  // namespace

std::optional<Operation> operation_by_name(std::string_view name) noexcept {
  auto it = std::lower_bound(kByName.begin(), kByName.end(), name,
                             [](const NameIndex& entry, std::string_view n) { return entry.name < n; });
  if (it == kByName.end() || it->name != name) return std::nullopt;
  return it->op;
}

std::optional<Operation> operation_by_index(std::uint64_t index) noexcept {
  if (index >= kOperationCount) return std::nullopt;
  return static_cast<Operation>(index);
}

}  // namespace kelto::runtime_control
