#include "runtime/terminal/network_policy/file_binding.hpp"

#include <sys/stat.h>

namespace kelto::network_policy {

namespace {

std::optional<FileIdentity> identity_of(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                      S_ISDIR(info.st_mode)};
}

}  // namespace

std::optional<AttestedFileAccess> AttestedFileAccess::attest(const std::vector<FileAccessRule>& rules) {
  AttestedFileAccess attested;
  attested.entries_.reserve(rules.size());
  for (const auto& rule : rules) {
    auto identity = identity_of(rule.path);
    if (!identity) return std::nullopt;
    attested.entries_.push_back({rule.path, rule.access, *identity});
  }
  return attested;
}

bool AttestedFileAccess::still_bound() const {
  for (const auto& entry : entries_) {
    if (identity_of(entry.path) != entry.identity) return false;
  }
  return true;
}

}  // namespace kelto::network_policy
