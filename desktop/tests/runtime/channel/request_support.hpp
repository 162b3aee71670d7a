#pragma once

// Request text for the reader tests: an envelope with valid credentials
// around the given members, and a table runner that checks each case is read
// or refused with the channel's single invalid-request verdict.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel/families/all_payloads.hpp"
#include "runtime/channel/protocol/wire_request.hpp"

namespace kelto::runtime_control::testing {

// {"auth_token":"token","session_id":"session",<members>}
inline std::string envelope(std::string_view members) {
  std::string text = R"({"auth_token":"token","session_id":"session")";
  if (!members.empty()) {
    text.push_back(',');
    text.append(members);
  }
  text.push_back('}');
  return text;
}

// An envelope for `operation` (by name) with further members.
inline std::string request(std::string_view operation, std::string_view members = {}) {
  std::string text = R"("operation":")" + std::string(operation) + "\"";
  if (!members.empty()) {
    text.push_back(',');
    text.append(members);
  }
  return envelope(text);
}

struct RequestCase {
  std::string name;
  std::string text;
  bool readable;
  std::optional<Operation> expected = std::nullopt;  // checked when readable
};

inline void expect_cases(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = read_wire_request(c.text);
    if (c.readable) {
      ASSERT_TRUE(request.has_value()) << request.error();
      if (c.expected) {
        EXPECT_EQ(request->operation.op(), *c.expected);
      }
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), "runtime_control_request_invalid");
    }
  }
}

// Reads a request that must be readable and returns its payload of type T.
template <class T>
T read_payload(const std::string& text) {
  auto request = read_wire_request(text);
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().code());
  if (!request) return T{};
  const T* payload = request->operation.payload<T>();
  EXPECT_NE(payload, nullptr);
  return payload ? *payload : T{};
}

}  // namespace kelto::runtime_control::testing
