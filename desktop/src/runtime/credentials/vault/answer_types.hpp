#pragma once

// The secret store's answers as the session reads them. Envelopes skip
// members they do not list; a listed member missing, given twice or of the
// wrong type makes the answer unreadable. Each is also read from an array of
// its values in member order.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kelto_core/record.hpp"
#include "runtime/credentials/secret.hpp"

namespace kelto::credentials::vault {

template <class T>
struct Data {
  T data;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("data", &Data::data));
};

struct WrapInfo {
  std::string creation_path;
  std::uint64_t creation_ttl = 0;
  std::optional<std::uint64_t> ttl;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("creation_path", &WrapInfo::creation_path),
                                          json::required("creation_ttl", &WrapInfo::creation_ttl),
                                          json::nullable("ttl", &WrapInfo::ttl));
};

struct TokenGrant {
  Secret client_token;
  std::vector<std::string> policies;
  std::uint64_t lease_duration = 0;
  bool renewable = false;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("client_token", &TokenGrant::client_token),
                                          json::required("policies", &TokenGrant::policies),
                                          json::required("lease_duration", &TokenGrant::lease_duration),
                                          json::required("renewable", &TokenGrant::renewable));
};

struct Unwrapped {
  TokenGrant auth;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("auth", &Unwrapped::auth));
};

struct TokenInfo {
  std::vector<std::string> policies;
  std::uint64_t ttl = 0;
  bool renewable = false;
  std::optional<std::uint64_t> period;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("policies", &TokenInfo::policies),
                                          json::required("ttl", &TokenInfo::ttl),
                                          json::required("renewable", &TokenInfo::renewable),
                                          json::nullable("period", &TokenInfo::period));
};

struct Renewed {
  std::uint64_t lease_duration = 0;
  bool renewable = false;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("lease_duration", &Renewed::lease_duration),
                                          json::required("renewable", &Renewed::renewable));
};

struct Renewal {
  Renewed auth;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("auth", &Renewal::auth));
};

// The key-value metadata as far as a write's answer and a read's record
// carry it.
struct Version {
  std::uint64_t version = 0;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("version", &Version::version));
};

struct RetainedVersion {
  bool destroyed = false;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("destroyed", &RetainedVersion::destroyed));
};

struct Metadata {
  std::uint64_t current_version = 0;
  // Version numbers as written, a repeated one keeping its last entry.
  std::map<std::string, RetainedVersion> versions;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("current_version", &Metadata::current_version),
                                          json::required("versions", &Metadata::versions));
};

struct Keys {
  std::vector<std::string> names;
  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("keys", &Keys::names));
};

// Any JSON value, content ignored.
struct AnyValue {
  static Status read_json(json::Value&, AnyValue&) { return ok(); }
  void write_json(std::string& out) const { out.append("null"); }
};

}  // namespace kelto::credentials::vault
