#pragma once

// File access rules bound to the identities of the files they name, so a
// grant made for one file does not silently move to another one that later
// takes its path. This is the binding the temporary reach grants keep; the
// command sandbox's own read binding is built on the same identities.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/channel/families/local_tools/network_records.hpp"

namespace kelto::network_policy {

using runtime_control::FileAccessRule;
using runtime_control::PathAccess;

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool directory = false;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct BoundFileAccess {
  std::string path;
  PathAccess access{};
  FileIdentity identity;

  friend bool operator==(const BoundFileAccess&, const BoundFileAccess&) = default;
};

class AttestedFileAccess {
 public:
  // Binds each rule to the file its absolute path names now (links
  // followed); nothing when a path is relative or cannot be read.
  [[nodiscard]] static std::optional<AttestedFileAccess> attest(const std::vector<FileAccessRule>& rules);

  // Whether every bound path still names the same file.
  [[nodiscard]] bool still_bound() const;

  [[nodiscard]] const std::vector<BoundFileAccess>& entries() const { return entries_; }

  friend bool operator==(const AttestedFileAccess&, const AttestedFileAccess&) = default;

 private:
  std::vector<BoundFileAccess> entries_;
};

}  // namespace kelto::network_policy
