#include "kelto_platform/shell_acl.hpp"

#include "kelto_platform/shell_assets.hpp"
#include "kelto_platform/url.hpp"

namespace kelto::shell {

PageOrigin page_origin_of(std::string_view page_url) {
  auto parsed = url::parse(page_url);
  if (parsed) {
    if (parsed->scheme == kAssetScheme && parsed->host == kAssetHost) return PageOrigin{true, {}};
    if ((parsed->scheme == "http" || parsed->scheme == "https") && parsed->host == kAssetAliasHost &&
        !parsed->port) {
      return PageOrigin{true, {}};
    }
  }
  return PageOrigin{false, std::string(page_url)};
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice.
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Status validate_remote_pattern(std::string_view pattern) {
  auto parsed = url::parse(pattern);
  if (!parsed || !parsed->has_authority || parsed->host.empty()) return fail("acl_pattern_invalid");
  return ok();
}

bool remote_pattern_matches(std::string_view pattern, std::string_view page_url) {
  auto want = url::parse(pattern);
  auto have = url::parse(page_url);
  if (!want || !have) return false;
  return url::same_origin(url::origin_of(*want), url::origin_of(*have));
}

Status validate(const ResolvedAcl& acl) {
  for (const auto* table : {&acl.allowed, &acl.denied}) {
    for (const auto& [key, entries] : *table) {
      for (const auto& entry : entries) {
        if (!entry.context.local) KELTO_TRY_STATUS(validate_remote_pattern(entry.context.remote_pattern));
      }
    }
  }
  return ok();
}

namespace {

bool context_matches(const ExecutionContext& context, const PageOrigin& origin) {
  if (origin.local) return context.local;
  return !context.local && remote_pattern_matches(context.remote_pattern, origin.url);
}

bool labels_match(const ResolvedEntry& entry, std::string_view window, std::string_view webview) {
  for (const auto& p : entry.webviews) {
    if (glob_match(p, webview)) return true;
  }
  for (const auto& p : entry.windows) {
    if (glob_match(p, window)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::vector<ResolvedEntry>> check(const ResolvedAcl& acl, std::string_view key,
                                                std::string_view window, std::string_view webview,
                                                const PageOrigin& origin) {
  if (auto denied = acl.denied.find(key); denied != acl.denied.end()) {
    for (const auto& entry : denied->second) {
      if (context_matches(entry.context, origin)) return std::nullopt;
    }
  }
  auto allowed = acl.allowed.find(key);
  if (allowed == acl.allowed.end()) return std::nullopt;
  std::vector<ResolvedEntry> kept;
  for (const auto& entry : allowed->second) {
    if (context_matches(entry.context, origin) && labels_match(entry, window, webview)) {
      kept.push_back(entry);
    }
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string refusal_text(std::string_view command_key) {
  std::string text = "Command ";
  text.append(command_key);
  text.append(" not allowed by ACL");
  return text;
}

}  // namespace kelto::shell
