#include "runtime/credentials/command_network_tokens/session_tokens.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "kelto_core/text.hpp"
#include "kelto_core/utf8.hpp"
#include "runtime/credentials/command_network_tokens/base64.hpp"

namespace kelto::credentials::command_network_tokens {

namespace {

constexpr std::string_view kDenied = "command_network_request_denied";
constexpr std::string_view kVaultUnavailable = "command_network_vault_unavailable";

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (text::ascii_lower(a[i]) != text::ascii_lower(b[i])) return false;
  }
  return true;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The text that stays in front of the token.
struct PrefixForm {
  std::string prefix;
};

// Basic credentials with the placeholder as user name or as password.
struct BasicForm {
  SecretString username;
  SecretString password;
  bool placeholder_is_username = false;
};

using Style = std::variant<PrefixForm, BasicForm>;

struct NoMatch {};
struct Refused {};
using Verdict = std::variant<NoMatch, Refused, Style>;

Verdict basic_verdict(const Binding& binding, std::string_view encoded) {
  auto decoded = base64_decode(encoded);
  if (!decoded) return NoMatch{};
  SecretString text = SecretString::take(*decoded);
  if (!utf8::valid(text.reveal())) return NoMatch{};
  const std::string_view placeholder = binding.placeholder;
  const auto colon = text.reveal().find(':');
  if (colon == std::string_view::npos) {
    // Not credentials in the Basic form at all.
    if (contains(text.reveal(), placeholder)) return Refused{};
    return NoMatch{};
  }
  const std::string_view username = text.reveal().substr(0, colon);
  const std::string_view password = text.reveal().substr(colon + 1);
  const bool username_is = username == placeholder;
  const bool password_is = password == placeholder;
  if (!username_is && !password_is) {
    if (contains(text.reveal(), placeholder)) return Refused{};
    return NoMatch{};
  }
  if (!binding.configuration.allows(TokenAuthMethod::basic) || (username_is && password_is) ||
      contains(username_is ? password : username, placeholder)) {
    return Refused{};
  }
  return Style{BasicForm{SecretString(username), SecretString(password), username_is}};
}

Verdict header_verdict(const Binding& binding, const Header& header) {
  const auto& [name, value] = header;
  const std::string_view placeholder = binding.placeholder;
  const auto& configuration = binding.configuration;
  if (name == "authorization") {
    const auto space = value.find(' ');
    if (space == std::string::npos) return NoMatch{};
    const std::string_view scheme = std::string_view(value).substr(0, space);
    const std::string_view rest = std::string_view(value).substr(space + 1);
    if (equals_ignoring_case(scheme, "bearer") || equals_ignoring_case(scheme, "token")) {
      const auto method = scheme.size() == 6 ? TokenAuthMethod::bearer : TokenAuthMethod::token;
      if (rest == placeholder && configuration.allows(method)) {
        return Style{PrefixForm{std::string(scheme) + " "}};
      }
      return NoMatch{};
    }
    if (equals_ignoring_case(scheme, "basic")) return basic_verdict(binding, rest);
    return NoMatch{};
  }
  const std::string_view prefix = configuration.value_prefix ? std::string_view(*configuration.value_prefix) : "";
  if (configuration.allows(TokenAuthMethod::header) && configuration.header_name &&
      *configuration.header_name == name && std::string_view(value).starts_with(prefix) &&
      std::string_view(value).substr(prefix.size()) == placeholder) {
    return Style{PrefixForm{std::string(prefix)}};
  }
  return NoMatch{};
}

}  // namespace

bool TokenProviderConfiguration::allows(TokenAuthMethod method) const {
  return std::find(auth_methods.begin(), auth_methods.end(), method) != auth_methods.end();
}

Result<SessionTokens> SessionTokens::read(vault::VaultSession& session, const CredentialOwner& owner,
                                          TokenServices& services) {
  auto catalog = services.catalogs.read(session, owner);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  SessionTokens tokens;
  tokens.version_ = catalog->version;
  for (auto& provider : catalog->providers) {
    std::array<std::uint8_t, 32> random{};
    if (!services.entropy || !services.entropy(random)) return fail("credential_entropy_unavailable");
    const std::string_view prefix = provider.configuration.kind == TokenProviderKind::github
                                        ? kGithubPlaceholderPrefix
                                        : kCustomPlaceholderPrefix;
    tokens.bindings_.push_back(Binding{provider.provider_ref, provider.version, provider.configuration,
                                       std::string(prefix) + to_hex(random)});
    provider.token = Secret{};
  }
  return tokens;
}

Status SessionTokens::confirm_current(vault::VaultSession& session, const CredentialOwner& owner,
                                      TokenServices& services) const {
  auto catalog = services.catalogs.read(session, owner);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  if (catalog->version != version_) return fail(kVaultUnavailable);
  return ok();
}

Result<std::optional<InjectedTexts>> SessionTokens::inject(vault::VaultSession& session, const CredentialOwner& owner,
                                                           std::string_view host, std::uint16_t port,
                                                           std::string_view method, std::string_view target,
                                                           std::vector<Header>& headers,
                                                           TokenServices& services) const {
  if (bindings_.empty() || headers.empty()) return std::optional<InjectedTexts>{};

  const Binding* matched = nullptr;
  std::size_t matched_header = 0;
  std::optional<Style> style;
  for (const Binding& binding : bindings_) {
    for (std::size_t i = 0; i < headers.size(); ++i) {
      Verdict verdict = header_verdict(binding, headers[i]);
      if (std::holds_alternative<Refused>(verdict)) return fail(kDenied);
      if (std::holds_alternative<NoMatch>(verdict)) {
        if (contains(headers[i].second, binding.placeholder)) return fail(kDenied);
        continue;
      }
      // At most one header may carry a placeholder.
      if (matched != nullptr) return fail(kDenied);
      matched = &binding;
      matched_header = i;
      style = std::move(std::get<Style>(verdict));
    }
  }
  if (matched == nullptr) return std::optional<InjectedTexts>{};

  bool destination_allowed = false;
  for (const auto& destination : matched->configuration.destinations) {
    auto scope = services.scopes.scope(destination);
    if (!scope || !*scope) continue;
    if ((*scope)->requires_inspection(host, port) && (*scope)->allows(host, port, method, target, {})) {
      destination_allowed = true;
      break;
    }
  }
  if (!destination_allowed) return fail(kDenied);
  const std::string& name = headers[matched_header].first;
  if (std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return h.first == name; }) != 1) {
    return fail(kDenied);
  }

  auto catalog = services.catalogs.read(session, owner);
  if (!catalog) return std::unexpected(std::move(catalog).error());
  if (catalog->version != version_) return fail(kVaultUnavailable);
  const auto provider = std::find_if(catalog->providers.begin(), catalog->providers.end(), [&](const ProviderRecord& p) {
    return p.provider_ref == matched->provider_ref && p.version == matched->version &&
           p.configuration == matched->configuration;
  });
  if (provider == catalog->providers.end()) return fail(kVaultUnavailable);
  const std::string_view token = provider->token.reveal();

  SecretString value;
  if (const auto* prefix = std::get_if<PrefixForm>(&*style)) {
    std::string built;
    built.reserve(prefix->prefix.size() + token.size());
    built.append(prefix->prefix).append(token);
    value = SecretString::take(built);
  } else {
    const auto& basic = std::get<BasicForm>(*style);
    if (basic.placeholder_is_username && token.find(':') != std::string_view::npos) return fail(kDenied);
    const std::string_view username = basic.placeholder_is_username ? token : basic.username.reveal();
    const std::string_view password = basic.placeholder_is_username ? basic.password.reveal() : token;
    std::string joined;
    joined.reserve(username.size() + 1 + password.size());
    joined.append(username).append(":").append(password);
    std::string encoded = base64_encode(joined);
    secure_wipe(joined);
    std::string built;
    built.reserve(6 + encoded.size());
    built.append("Basic ").append(encoded);
    secure_wipe(encoded);
    value = SecretString::take(built);
  }

  InjectedTexts injected;
  injected.emplace_back(token);
  injected.push_back(value);
  if (value.reveal().starts_with("Basic ")) injected.emplace_back(value.reveal().substr(6));
  headers[matched_header].second = std::string(value.reveal());
  return std::optional<InjectedTexts>(std::move(injected));
}

}  // namespace kelto::credentials::command_network_tokens
