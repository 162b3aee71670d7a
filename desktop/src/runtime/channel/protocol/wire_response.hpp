#pragma once

// The one answer line of a control request. Families build a typed response
// record and wrap it here; the record is written once, compactly, with
// "kind" first and the record's members after it in declared order.
//
// A response record declares `static constexpr std::string_view kind` and its
// `keys` (see kelto_core/record.hpp for presence and omission rules).

#include <string>
#include <string_view>
#include <utility>

#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"
#include "kelto_core/unavailable.hpp"

namespace kelto::runtime_control {

template <class R>
concept ResponseRecord = json::Record<R> && requires { R::kind; };

class WireResponse {
 public:
  template <ResponseRecord R>
  static WireResponse of(const R& record) {
    return WireResponse(std::string(R::kind), json::write(record, {.tag_key = "kind", .tag = R::kind}));
  }

  // The record R made from a service's successful result, else the
  // rejection with the result's reason code.
  template <ResponseRecord R, class T>
  static WireResponse of_result(Result<T> result) {
    if (!result) return rejected(result.error().code());
    return of(R{std::move(*result)});
  }

  // Kind "rejected" with the reason code and the sentence diagnosis_for
  // gives for it.
  static WireResponse rejected(std::string_view reason_code);
  // A stand-in's refusal is the rejection with its reason code.
  WireResponse(const Refusal& refusal) : WireResponse(rejected(refusal.reason_code)) {}  // NOLINT
  // Kind "rejected" with a sentence of the refusing layer's own (the viewer
  // file layer carries its own user message).
  static WireResponse rejected_with(std::string_view reason_code, std::string_view diagnosis);

  // A response whose text a family built through another writer of this
  // channel (the flattened kinds); `text` is one complete JSON object.
  static WireResponse from_text(std::string kind, std::string text) {
    return WireResponse(std::move(kind), std::move(text));
  }

  // A carried JSON object written flat after "kind": its members in ascending
  // key order, its own "kind" member dropped, null adding nothing. Any other
  // value cannot be written flat; the answer is then unwritable.
  static WireResponse flattened(std::string_view kind, const json::Value& carried);

  // An answer that could not be serialised: the transport writes nothing and
  // closes the connection.
  static WireResponse unwritable(std::string_view kind) {
    return WireResponse(std::string(kind), std::string());
  }

  [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& json() const noexcept { return text_; }
  [[nodiscard]] bool writable() const noexcept { return !text_.empty(); }

  WireResponse(WireResponse&& other) noexcept
      : kind_(std::move(other.kind_)), text_(std::move(other.text_)) {}
  WireResponse& operator=(WireResponse&&) noexcept;
  WireResponse(const WireResponse&) = default;
  WireResponse& operator=(const WireResponse&);
  // Answers may carry tokens or bootstrap secrets.
  ~WireResponse();

 private:
  WireResponse(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}
  std::string kind_;
  std::string text_;
};

}  // namespace kelto::runtime_control
