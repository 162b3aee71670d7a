#pragma once

// Request rules: for the destinations they name, which HTTP methods, paths,
// query parameters and header values a request may carry. A policy's rules
// are compiled once into an immutable RequestPolicy that connection threads
// share; the proxy asks it about requests it can see (plain HTTP and
// inspected TLS) and asks requires_inspection where it must look. The same
// machinery confines where a saved token may be injected.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelto_core/result.hpp"
#include "runtime/terminal/network_controls/network_controls.hpp"

namespace kelto::network_controls::requests {

// A request's header fields as the request parser delivers them.
using HeaderField = std::pair<std::string, std::string>;

// Parameters by decoded name, values in the order given.
using QueryMap = std::map<std::string, std::vector<std::string>>;

class Matcher {
 public:
  // A path matcher comes from a path prefix, a value matcher from a query or
  // header value; the kind decides what is checked and what "*" and "?"
  // may cross.
  enum class Kind : std::uint8_t { path, value };

  // A literal ("literal:" prefix optional) or a wildcard pattern
  // ("pattern:" prefix); "terminal_request_invalid" when the text breaks the
  // kind's rules.
  [[nodiscard]] static Result<Matcher> make(std::string_view text, Kind kind);

  // Path literal: the path begins with it. Path pattern: the whole path
  // matches. Value literal: equal. Value pattern: the whole value matches.
  [[nodiscard]] bool matches(std::string_view text) const;

  // One position of a compiled pattern: a byte, "?", "*", a final "**"
  // segment (any run), or a "**/" segment in two positions (nothing, or a
  // run that ends in "/").
  struct Step {
    enum class Op : std::uint8_t { byte, one, star, any, dir_start, dir_inside };
    Op op = Op::byte;
    char byte = 0;
  };

 private:
  Kind kind_ = Kind::path;
  bool pattern_ = false;
  std::string literal_;
  std::vector<Step> steps_;
};

struct CompiledRule {
  std::string host;
  std::vector<std::string> methods;
  std::vector<Matcher> paths;
  std::map<std::string, std::vector<Matcher>> query;
  std::map<std::string, std::vector<Matcher>> headers;  // lower-case names
  std::uint16_t port = 0;
};

// The rule checked and compiled; "terminal_request_invalid" at the first
// failure.
[[nodiscard]] Result<CompiledRule> compile(const NetworkRequestRule& rule);

// The rule's compact JSON text (keys in declared order, empty maps left
// out), which finds duplicates and bounds the rules' total size.
[[nodiscard]] std::string rule_json(const NetworkRequestRule& rule);

class RequestPolicy {
 public:
  // Validates the policy, then compiles its rules and its conjuncts.
  [[nodiscard]] static Result<RequestPolicy> compile(const ManagedNetworkPolicy& policy);

  // Whether a request may pass: every conjunct lets it; in read-only mode
  // the method is GET, HEAD or OPTIONS; and where rules name the host and
  // port, one of them matches. The target is in origin form; anything
  // malformed is refused.
  [[nodiscard]] bool allows(std::string_view host, std::uint16_t port, std::string_view method,
                            std::string_view target, std::span<const HeaderField> headers) const;

  // Whether connections to the destination must be inspected so requests
  // can be checked.
  [[nodiscard]] bool requires_inspection(std::string_view host, std::uint16_t port) const;

 private:
  friend class CredentialRequestScope;

  std::vector<CompiledRule> rules_;
  std::vector<RequestPolicy> conjuncts_;
  RequestMode mode_ = RequestMode::all;
};

// Where one saved token may be injected: a request policy of one rule.
class CredentialRequestScope {
 public:
  [[nodiscard]] static Result<CredentialRequestScope> compile(std::string_view host, std::uint16_t port,
                                                              std::vector<std::string> methods,
                                                              std::vector<std::string> path_prefixes);

  [[nodiscard]] bool allows(std::string_view host, std::uint16_t port, std::string_view method,
                            std::string_view target, std::span<const HeaderField> headers) const {
    return policy_.allows(host, port, method, target, headers);
  }
  [[nodiscard]] bool requires_inspection(std::string_view host, std::uint16_t port) const {
    return policy_.requires_inspection(host, port);
  }

 private:
  RequestPolicy policy_;
};

// "a=1&b" into its decoded parameters; nothing for a query of more than 128
// pieces or one that does not decode.
[[nodiscard]] std::optional<QueryMap> parse_query(std::string_view query);

// "+" as a space and "%xx" as its byte; nothing for a malformed escape or a
// result that is not UTF-8.
[[nodiscard]] std::optional<std::string> decode(std::string_view text);

// At most `max` bytes, each 0x20 to 0x7E, and not empty unless allowed.
[[nodiscard]] bool text(std::string_view text, std::size_t max, bool allow_empty);

// An HTTP token (RFC 9110).
[[nodiscard]] bool token(std::string_view text);

}  // namespace kelto::network_controls::requests
