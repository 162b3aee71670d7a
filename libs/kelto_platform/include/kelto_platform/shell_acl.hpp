#pragma once

// The command authority of the web-view shell: the resolved table that says
// which window, on which kind of page, may call which command, and the one
// rule that applies it to a call. The table is data made when the
// application is built; nothing here changes it at run time.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelto_core/result.hpp"

namespace kelto::shell {

// Where a calling page comes from: the application's own assets, or an
// outside address.
struct PageOrigin {
  bool local = true;
  std::string url;  // the page's address; used for remote pages
};

// The origin of a page at this address: the asset scheme, and its http(s)
// alias host without a port, are the application's own.
[[nodiscard]] PageOrigin page_origin_of(std::string_view page_url);

struct ExecutionContext {
  bool local = true;
  std::string remote_pattern;  // for remote entries: the URL pattern's text
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

struct ResolvedEntry {
  ExecutionContext context;
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over web-view labels
  std::optional<std::uint64_t> scope;
  friend bool operator==(const ResolvedEntry&, const ResolvedEntry&) = default;
};

struct ResolvedAcl {
  bool has_app_acl = true;
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<ResolvedEntry>, std::less<>> denied;
};

// A permission manifest as the context carries it (for introspection; the
// check reads only the resolved table).
struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<std::string>> scope_allow;  // JSON texts
  std::optional<std::vector<std::string>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint32_t> version;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> sets;
  std::optional<std::string> global_scope_schema;
};

// "*" matches any run of characters, including none; every other character
// matches itself, case counting.
[[nodiscard]] bool glob_match(std::string_view pattern, std::string_view text);

// A remote pattern names a scheme, host and port; any path, query and
// fragment match. Fails with "acl_pattern_invalid" when it cannot be read.
[[nodiscard]] Status validate_remote_pattern(std::string_view pattern);
[[nodiscard]] bool remote_pattern_matches(std::string_view pattern, std::string_view page_url);

// Checks every pattern of the table; the context refuses to build otherwise.
[[nodiscard]] Status validate(const ResolvedAcl& acl);

// The shell's rule for one call. Admitted: the matching entries; refused:
// nothing.
[[nodiscard]] std::optional<std::vector<ResolvedEntry>> check(const ResolvedAcl& acl,
                                                              std::string_view command_key,
                                                              std::string_view window_label,
                                                              std::string_view webview_label,
                                                              const PageOrigin& origin);

// The refusal text a page receives for a call the table does not admit.
[[nodiscard]] std::string refusal_text(std::string_view command_key);

}  // namespace kelto::shell
