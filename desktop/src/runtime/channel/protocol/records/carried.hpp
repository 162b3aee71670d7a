#pragma once

// A request carried whole under "request" by the operations of recording
// audio, voice capture, screen context and credential management. The
// channel checks that the carried value is a tagged request naming one of
// its family's actions and hands it on whole; reading the action's fields is
// the family's, and so is the list of its actions (each family's
// requests.hpp).

#include <string>
#include <string_view>

#include "kelto_core/json.hpp"
#include "kelto_core/record.hpp"
#include "kelto_core/result.hpp"

namespace kelto::runtime_control {

// A family request carried whole: an object whose one "action" member names
// one of the family's actions, with that action's fields beside it, or an
// array whose first element is the action's name followed by its fields in
// declared order. The value is kept exactly as it arrived (member order and
// repeated keys included) for the family's own reader, and wiped when
// released since a credential request may carry secrets.
template <class Family>
class CarriedRequest {
 public:
  CarriedRequest() = default;
  CarriedRequest(const CarriedRequest&) = default;
  CarriedRequest(CarriedRequest&&) noexcept = default;
  CarriedRequest& operator=(const CarriedRequest& other) {
    if (this != &other) {
      value_.wipe();
      action_ = other.action_;
      value_ = other.value_;
    }
    return *this;
  }
  CarriedRequest& operator=(CarriedRequest&& other) noexcept {
    if (this != &other) {
      value_.wipe();
      action_ = other.action_;
      value_ = std::move(other.value_);
    }
    return *this;
  }
  ~CarriedRequest() { value_.wipe(); }

  // The action's name: one of Family::actions.
  [[nodiscard]] std::string_view action() const noexcept { return action_; }
  // The request as it arrived, for the family's reader.
  [[nodiscard]] const json::Value& value() const noexcept { return value_; }
  [[nodiscard]] json::Value& value() noexcept { return value_; }

  static Status read_json(json::Value& v, CarriedRequest& out) {
    auto tag = json::tag_of(v, "action");
    if (!tag) return fail(tag.error());
    for (std::string_view action : Family::actions) {
      if (action == *tag) {
        out.action_ = action;
        out.value_.wipe();
        out.value_ = std::move(v);
        return ok();
      }
    }
    return fail("json_unknown_variant");
  }

  void write_json(std::string& out) const { json::write_to(out, value_); }

 private:
  std::string_view action_;
  json::Value value_;
};

// The payload of an operation that carries a family request: "request" and
// nothing else read; other members are passed over.
template <class Request>
struct CarriedPayload {
  Request request;

  static constexpr bool ignore_unknown_keys = true;
  static constexpr auto keys = json::keys(json::required("request", &CarriedPayload::request));
};

}  // namespace kelto::runtime_control
