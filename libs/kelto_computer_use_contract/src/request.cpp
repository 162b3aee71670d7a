#include "kelto_computer_use_contract/request.hpp"

#include <array>
#include <utility>

#include "operation_codec.hpp"

namespace kelto::computer_use {
namespace {

using Operation = ComputerRequest::Operation;

template <std::size_t... I>
constexpr bool tags_match_names(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, Operation>::tag ==
           json::enum_names<OperationTag>[I]) && ...);
}
static_assert(tags_match_names(std::make_index_sequence<kOperationCount>{}),
              "each operation stands at its number");

template <class Op>
constexpr bool is_bound_operation() {
  return requires { Op::beside; };
}

template <std::size_t... I>
constexpr std::array<bool, kOperationCount> bound_table(std::index_sequence<I...>) {
  return {is_bound_operation<std::variant_alternative_t<I, Operation>>()...};
}
constexpr auto kBound = bound_table(std::make_index_sequence<kOperationCount>{});
static_assert([] {
  std::size_t n = 0;
  for (bool b : kBound) n += b ? 1 : 0;
  return n;
}() == 25, "25 operations carry the action binding");

template <std::size_t I>
Status read_at(json::Value& body, ComputerRequest& out) {
  using Op = std::variant_alternative_t<I, Operation>;
  Op op{};
  KELTO_TRY_STATUS(detail::read_operation(body, op));
  out.operation.template emplace<I>(std::move(op));
  return ok();
}

using Reader = Status (*)(json::Value&, ComputerRequest&);

template <std::size_t... I>
constexpr std::array<Reader, kOperationCount> reader_table(std::index_sequence<I...>) {
  return {&read_at<I>...};
}
constexpr auto kReaders = reader_table(std::make_index_sequence<kOperationCount>{});

// The tag's value: a string naming one of the operations exactly.
Result<OperationTag> tag_from(const json::Value& value) {
  if (!value.is_string()) return fail("json_type_invalid");
  auto tag = operation_tag(value.as_string());
  if (!tag) return fail("json_unknown_variant");
  return *tag;
}

Status read_body(OperationTag tag, json::Value& body, ComputerRequest& out) {
  auto status = kReaders[static_cast<std::size_t>(tag)](body, out);
  body.wipe();
  return status;
}

}  // namespace

std::string_view operation_name(OperationTag tag) noexcept { return json::enum_name(tag); }

std::optional<OperationTag> operation_tag(std::string_view name) noexcept {
  const auto& names = json::enum_names<OperationTag>;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return static_cast<OperationTag>(i);
  }
  return std::nullopt;
}

bool carries_action_binding(OperationTag tag) noexcept {
  return kBound[static_cast<std::size_t>(tag)];
}

std::string_view ComputerRequest::name() const noexcept { return operation_name(tag()); }

bool ComputerRequest::bound() const noexcept { return carries_action_binding(tag()); }

const ActionBinding* ComputerRequest::binding() const noexcept {
  return std::visit(
      [](const auto& op) -> const ActionBinding* {
        if constexpr (is_bound_operation<std::remove_cvref_t<decltype(op)>>()) {
          return &op.binding;
        } else {
          return nullptr;
        }
      },
      operation);
}

const ComputerScope& ComputerRequest::scope() const noexcept {
  return std::visit(
      [](const auto& op) -> const ComputerScope& {
        if constexpr (is_bound_operation<std::remove_cvref_t<decltype(op)>>()) {
          return op.binding.scope;
        } else {
          return op.scope;
        }
      },
      operation);
}

Status ComputerRequest::read_json(json::Value& v, ComputerRequest& out) {
  if (v.is_object()) {
    // The tag is matched the moment it is met; every other entry is buffered
    // untouched, in its order, for the operation's reader.
    std::optional<OperationTag> tag;
    json::Object rest;
    rest.reserve(v.as_object().size());
    for (auto& member : v.as_object()) {
      if (member.key == "operation") {
        auto named = tag ? Result<OperationTag>(fail("json_duplicate_key")) : tag_from(member.value);
        if (!named) {
          json::Value(std::move(rest)).wipe();
          return std::unexpected(std::move(named).error());
        }
        tag = *named;
        continue;
      }
      rest.push_back(std::move(member));
    }
    json::Value body{std::move(rest)};
    if (!tag) {
      body.wipe();
      return fail("json_missing_key");
    }
    return read_body(*tag, body, out);
  }
  if (v.is_array()) {
    auto& values = v.as_array();
    if (values.empty()) return fail("json_missing_key");
    auto tag = KELTO_TRY(tag_from(values.front()));
    json::Array rest;
    rest.reserve(values.size() - 1);
    for (std::size_t i = 1; i < values.size(); ++i) rest.push_back(std::move(values[i]));
    json::Value body{std::move(rest)};
    return read_body(tag, body, out);
  }
  return fail("json_type_invalid");
}

Result<ComputerRequest> read_request(json::Value& value) {
  ComputerRequest out;
  KELTO_TRY_STATUS(ComputerRequest::read_json(value, out));
  return out;
}

namespace detail {

void drop_nulls(json::Value& value) {
  if (value.is_array()) {
    for (auto& element : value.as_array()) drop_nulls(element);
  } else if (value.is_object()) {
    auto& members = value.as_object();
    std::erase_if(members, [](const json::Member& m) { return m.value.is_null(); });
    for (auto& member : members) drop_nulls(member.value);
  }
}

}  // namespace detail

Result<json::Value> write_request(const ComputerRequest& request) {
  auto written = std::visit([](const auto& op) { return detail::write_operation(op); },
                            request.operation);
  if (!written) return std::unexpected(std::move(written).error());
  written->push("operation", std::string(request.name()));
  written->normalize();
  return written;
}

void ComputerRequest::write_json(std::string& out) const {
  auto written = write_request(*this);
  if (written) json::write_to(out, *written);
}

Result<ComputerEnvelope> read_envelope(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  ComputerEnvelope envelope;
  auto status = json::Codec<ComputerEnvelope>::read(*parsed, envelope);
  parsed->wipe();
  if (!status) return std::unexpected(std::move(status).error());
  return envelope;
}

}  // namespace kelto::computer_use
