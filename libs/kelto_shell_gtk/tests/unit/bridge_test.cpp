#include <gtest/gtest.h>

#include "gtk/bridge.hpp"

namespace kelto::shell::gtk {
namespace {

TEST(GtkShellBridge, ReadsJsonAndRawCalls) {
  auto call = bridge::parse_message(
      R"({"command":"open_local_path_command","body":"{\"path\":\"/tmp/a\",\"path\":\"x\"}","raw":false,)"
      R"("headers":{"content-type":"application/json"}})");
  ASSERT_TRUE(call) << call.error().code();
  EXPECT_EQ(call->command, "open_local_path_command");
  const auto* body = std::get_if<json::Value>(&call->payload);
  ASSERT_NE(body, nullptr);
  // The body keeps what the page sent, repeated keys included; the
  // dispatcher's readers decide what to make of it.
  ASSERT_EQ(body->as_object().size(), 2u);
  EXPECT_EQ(call->headers.at("content-type"), "application/json");

  auto raw = bridge::parse_message(R"({"command":"upload_command","body":"AAEC/w==","raw":true})");
  ASSERT_TRUE(raw) << raw.error().code();
  const auto* bytes = std::get_if<RawBody>(&raw->payload);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->bytes, std::string("\x00\x01\x02\xff", 4));

  // An empty body is an empty argument object, as a bare POST sends it.
  for (const char* empty : {R"({"command":"x_command","body":""})", R"({"command":"x_command","body":null})",
                            R"({"command":"x_command"})"}) {
    auto bare = bridge::parse_message(empty);
    ASSERT_TRUE(bare) << empty;
    const auto* value = std::get_if<json::Value>(&bare->payload);
    ASSERT_NE(value, nullptr);
    EXPECT_TRUE(value->is_object() && value->as_object().empty()) << empty;
  }
}

TEST(GtkShellBridge, RefusesMalformedCalls) {
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not json", "command"},
      {"no command", R"({"body":"{}"})"},
      {"unknown key", R"({"command":"x","body":"{}","extra":1})"},
      {"command not text", R"({"command":1})"},
      {"body not json", R"({"command":"x","body":"{oops"})"},
      {"raw body not base64", R"({"command":"x","body":"***","raw":true})"},
      {"header not text", R"({"command":"x","headers":{"a":1}})"},
  };
  for (const auto& c : cases) {
    auto parsed = bridge::parse_message(c.message);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error().code(), "bridge_message_invalid") << c.name;
  }
  std::string huge = R"({"command":"x","body":")" + std::string(bridge::kMaxMessageBytes, 'a') + "\"}";
  auto too_large = bridge::parse_message(huge);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().code(), "bridge_message_too_large");
}

TEST(GtkShellBridge, RepliesAndDeliveriesAreSingleJsonValues) {
  EXPECT_EQ(bridge::reply(true, false, R"({"applied":true})"),
            R"({"status":200,"raw":false,"body":"{\"applied\":true}"})");
  EXPECT_EQ(bridge::reply(false, false, R"("Command x not allowed by ACL")"),
            R"({"status":400,"raw":false,"body":"\"Command x not allowed by ACL\""})");
  EXPECT_EQ(bridge::reply(true, true, std::string("\x00\xff", 2)), R"({"status":200,"raw":true,"body":"AP8="})");

  // A payload that tries to break out of the call stays a string.
  json::Value payload(json::Object{});
  payload.push("text", json::Value("\"});alert(1);({\""));
  auto script = bridge::event_delivery("kelto://app-menu-action", payload);
  EXPECT_EQ(script,
            R"(window.__KELTO_IPC__ && window.__KELTO_IPC__.deliver({"kind":"event","event":"kelto://app-menu-action",)"
            R"("payload":{"text":"\"});alert(1);({\""}});)");
  EXPECT_EQ(bridge::channel_delivery(7, json::Value(3)),
            R"(window.__KELTO_IPC__ && window.__KELTO_IPC__.deliver({"kind":"channel","id":7,"message":3});)");
}

TEST(GtkShellBridge, Base64RoundTripsAndRefusesNonCanonicalText) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                            std::string("foob"), std::string("\x00\x80\xff\x10", 4)}) {
    auto decoded = bridge::base64_decode(bridge::base64_encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
  EXPECT_EQ(bridge::base64_encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v=", "Z===", "Zm=v", "Zm9v\n", "Zm9-"}) {
    EXPECT_FALSE(bridge::base64_decode(bad)) << bad;
  }
}

TEST(GtkShellBridge, PageRuntimeNamesTheHandlerAndTheIpcAddresses) {
  auto runtime = bridge::page_runtime();
  EXPECT_NE(runtime.find("handlers." + std::string(bridge::kHandlerName)), std::string_view::npos);
  EXPECT_NE(runtime.find("\"ipc://localhost/\""), std::string_view::npos);
  EXPECT_NE(runtime.find("\"http://ipc.localhost/\""), std::string_view::npos);
  EXPECT_NE(runtime.find("\"plugin:event|listen\""), std::string_view::npos);
}

}  // namespace
}  // namespace kelto::shell::gtk
