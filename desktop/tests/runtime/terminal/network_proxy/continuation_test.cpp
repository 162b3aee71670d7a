#include "runtime/terminal/network_proxy/continuation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kelto_core/record.hpp"

namespace kelto::network_proxy {
namespace {

const std::string kRevision(64, 'a');
const std::string kPending = std::string(32, '0') + std::string(32, 'f');

CommandNetworkSource source() {
  CommandNetworkSource s;
  s.owner = {"profile", "account", "tenant", "workspace"};
  s.runtime_session_id = "runtime session";
  s.native_owner_revision = kRevision;
  s.terminal_session_id = "terminal-1";
  s.terminal_generation = 3;
  s.run_id = "run-1";
  s.call_id = "call-1";
  s.command_id = "command-1";
  s.pending_id = kPending;
  s.policy_revision = 7;
  s.host = "example.com";
  s.port = 443;
  s.protocol = CommandNetworkProtocol::connect;
  s.addresses = {"93.184.216.34", "2001:db8::1"};
  return s;
}

CommandNetworkAdmission admission() {
  CommandNetworkAdmission a;
  a.owner = {"profile", "account", "tenant", "workspace"};
  a.runtime_session_id = "runtime session";
  a.native_owner_revision = kRevision;
  a.terminal_session_id = "terminal-1";
  a.run_id = "run-1";
  a.command_id = "command-1";
  a.policy.default_decision = runtime_control::NetworkDecision::ask;
  return a;
}

Status policy_ok(const ManagedNetworkPolicy&) { return ok(); }
Status policy_refused(const ManagedNetworkPolicy&) { return fail("terminal_command_policy_unavailable"); }

TEST(ContinuationIdentity, Table) {
  const std::pair<std::string, bool> cases[] = {
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      // 86 three-byte characters: 258 bytes although only 86 characters.
      {[] {
         std::string s;
         for (int i = 0; i < 86; ++i) s += "\xe2\x82\xac";
         return s;
       }(),
       false},
      {"", false},
      {"a b", true},
      {" ab", false},
      {"ab ", false},
      {"ab\xc2\xa0", false},         // ends with U+00A0
      {"\xe3\x80\x80" "ab", false},  // begins with U+3000
      {"a\xe2\x80\xae" "b", false},  // U+202E between letters
      {"a\xe2\x81\xa6" "b", false},  // U+2066
      {"a\xc2\x85" "b", false},      // U+0085
      {"a\tb", false},
      {"a\x7f" "b", false},
      {"a\xc3\xa9" "b", true},
      {"a\xe2\x80\x8b" "b", true},  // U+200B is not white space
      {"a\xff" "b", false},
  };
  for (const auto& [text, accepted] : cases) {
    auto status = continuation::identity(text);
    EXPECT_EQ(status.has_value(), accepted) << text;
    if (!status) {
      EXPECT_EQ(status.error(), "terminal_request_invalid");
    }
  }
}

TEST(ContinuationSource, Validation) {
  ASSERT_TRUE(validate_source(source()));
  const std::pair<std::string, std::function<void(CommandNetworkSource&)>> refused[] = {
      {"empty call id", [](auto& s) { s.call_id.clear(); }},
      {"owner field", [](auto& s) { s.owner.workspace_id = " w"; }},
      {"runtime session", [](auto& s) { s.runtime_session_id = std::string(257, 'r'); }},
      {"pending upper case", [](auto& s) { s.pending_id = std::string(64, 'A'); }},
      {"pending 63 digits", [](auto& s) { s.pending_id = std::string(63, 'a'); }},
      {"pending with g", [](auto& s) { s.pending_id[10] = 'g'; }},
      {"owner revision", [](auto& s) { s.native_owner_revision = std::string(65, 'a'); }},
      {"port zero", [](auto& s) { s.port = 0; }},
      {"host upper case", [](auto& s) { s.host = "Example.com"; }},
      {"host with port", [](auto& s) { s.host = "example.com:443"; }},
      {"bracketed host", [](auto& s) { s.host = "[::1]"; }},
      {"no addresses", [](auto& s) { s.addresses.clear(); }},
      {"65 addresses",
       [](auto& s) {
         s.addresses.clear();
         for (int i = 0; i < 65; ++i) s.addresses.push_back("10.0.0." + std::to_string(i));
       }},
      {"duplicate", [](auto& s) { s.addresses = {"10.0.0.1", "10.0.0.1"}; }},
      {"not canonical v6", [](auto& s) { s.addresses = {"2001:DB8::1"}; }},
      {"mapped written dotted", [](auto& s) { s.addresses = {"::ffff:127.0.0.1"}; }},
      {"host name in list", [](auto& s) { s.addresses = {"example.com"}; }},
      {"leading zero", [](auto& s) { s.addresses = {"010.0.0.1"}; }},
  };
  for (const auto& [name, change] : refused) {
    auto s = source();
    change(s);
    auto status = validate_source(s);
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error(), "terminal_request_invalid") << name;
  }
  const std::pair<std::string, std::function<void(CommandNetworkSource&)>> accepted[] = {
      {"port 65535", [](auto& s) { s.port = 65535; }},
      {"one loopback", [](auto& s) { s.addresses = {"127.0.0.1"}; }},
      {"64 addresses",
       [](auto& s) {
         s.addresses.clear();
         for (int i = 0; i < 64; ++i) s.addresses.push_back("10.0.0." + std::to_string(i));
       }},
      {"mapped canonical", [](auto& s) { s.addresses = {"::ffff:7f00:1", "127.0.0.1"}; }},
      {"address literal host", [](auto& s) { s.host = "2001:db8::1"; }},
  };
  for (const auto& [name, change] : accepted) {
    auto s = source();
    change(s);
    EXPECT_TRUE(validate_source(s)) << name;
  }
}

TEST(ContinuationAdmission, Validation) {
  EXPECT_TRUE(validate_admission(admission(), policy_ok));
  auto with_epoch = admission();
  with_epoch.task_epoch = kRevision;
  EXPECT_TRUE(validate_admission(with_epoch, policy_ok));

  const std::pair<std::string, std::function<void(CommandNetworkAdmission&)>> refused[] = {
      {"empty epoch", [](auto& a) { a.task_epoch = ""; }},
      {"upper epoch", [](auto& a) { a.task_epoch = std::string(64, 'F'); }},
      {"owner revision", [](auto& a) { a.native_owner_revision = "abc"; }},
      {"command id", [](auto& a) { a.command_id = "c\n"; }},
      {"tenant", [](auto& a) { a.owner.tenant_id.clear(); }},
  };
  for (const auto& [name, change] : refused) {
    auto a = admission();
    change(a);
    auto status = validate_admission(a, policy_ok);
    ASSERT_FALSE(status) << name;
    EXPECT_EQ(status.error(), "terminal_request_invalid") << name;
  }
  // The policy's own code comes through, but only once the identifiers pass.
  EXPECT_EQ(validate_admission(admission(), policy_refused).error(), "terminal_command_policy_unavailable");
  auto bad = admission();
  bad.run_id.clear();
  EXPECT_EQ(validate_admission(bad, policy_refused).error(), "terminal_request_invalid");
  EXPECT_EQ(validate_admission(admission(), nullptr).error(), "terminal_request_invalid");
}

TEST(ContinuationSource, EqualityIsTheWholeRecordInOrder) {
  EXPECT_EQ(source(), source());
  auto swapped = source();
  std::swap(swapped.addresses[0], swapped.addresses[1]);
  EXPECT_NE(swapped, source());
  auto other = source();
  other.terminal_generation += 1;
  EXPECT_NE(other, source());
  auto copy = source();
  auto deep = copy;
  copy.owner.profile_id = "changed";
  EXPECT_EQ(deep, source());
}

TEST(ContinuationSource, WrittenInTableOrderAndReadBack) {
  const std::string text = json::write(source());
  EXPECT_EQ(text,
            R"({"owner":{"profile_id":"profile","account_id":"account","tenant_id":"tenant","workspace_id":"workspace"},)"
            R"("runtime_session_id":"runtime session","native_owner_revision":")" +
                kRevision +
                R"(","terminal_session_id":"terminal-1","terminal_generation":3,"run_id":"run-1","call_id":"call-1",)"
                R"("command_id":"command-1","pending_id":")" +
                kPending +
                R"(","policy_revision":7,"host":"example.com","port":443,"protocol":"connect",)"
                R"("addresses":["93.184.216.34","2001:db8::1"]})");
  auto back = json::read_text<CommandNetworkSource>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, source());
}

// The source's JSON with its protocol member replaced.
std::string with_protocol(std::string_view protocol) {
  std::string text = json::write(source());
  const std::string from = R"("protocol":"connect")";
  text.replace(text.find(from), from.size(), std::string(R"("protocol":)") + std::string(protocol));
  return text;
}

TEST(ContinuationSource, ReaderShapes) {
  const std::pair<std::string, CommandNetworkProtocol> accepted[] = {
      {R"("socks5")", CommandNetworkProtocol::socks5},
      {"1", CommandNetworkProtocol::connect},
      {"0", CommandNetworkProtocol::http_forward},
      {R"({"socks5":null})", CommandNetworkProtocol::socks5},
      {R"({"http_forward":{}})", CommandNetworkProtocol::http_forward},
  };
  for (const auto& [protocol, expected] : accepted) {
    auto read = json::read_text<CommandNetworkSource>(with_protocol(protocol));
    ASSERT_TRUE(read) << protocol << ": " << read.error();
    EXPECT_EQ(read->protocol, expected) << protocol;
  }
  const std::pair<std::string, std::string> refused[] = {
      {with_protocol(R"("socks5h")"), "json_unknown_variant"},
      {with_protocol("3"), "json_unknown_variant"},
      {with_protocol("-1"), "json_unknown_variant"},
      {with_protocol("1.5"), "json_type_invalid"},
      {with_protocol(R"({"connect":{"a":1}})"), "json_type_invalid"},
      {with_protocol(R"("Connect")"), "json_unknown_variant"},
      {json::write(source()).insert(1, R"("extra":1,)"), "json_unknown_key"},
      {json::write(source()).insert(1, R"("port":443,)"), "json_duplicate_key"},
      {[] {
         std::string t = json::write(source());
         t.replace(t.find(R"("port":443)"), 10, R"("port":65536)");
         return t;
       }(),
       "json_number_out_of_range"},
      {[] {
         std::string t = json::write(source());
         t.replace(t.find(R"("policy_revision":7)"), 19, R"("policy_revision":-7)");
         return t;
       }(),
       "json_number_out_of_range"},
      {[] {
         std::string t = json::write(source());
         t.replace(t.find(R"(,"call_id":"call-1")"), 19, "");
         return t;
       }(),
       "json_missing_key"},
  };
  for (const auto& [text, reason] : refused) {
    auto read = json::read_text<CommandNetworkSource>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), reason) << text;
  }
}

TEST(ContinuationSource, ArrayFormInDeclarationOrder) {
  const std::string text = R"([["p","a","t","w"],"rs",")" + kRevision + R"(","ts",1,"run","call","cmd",")" + kPending +
                           R"(",2,"example.com",80,0,["127.0.0.1"]])";
  auto read = json::read_text<CommandNetworkSource>(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->owner.workspace_id, "w");
  EXPECT_EQ(read->protocol, CommandNetworkProtocol::http_forward);
  EXPECT_TRUE(validate_source(*read));
  // Every key is required: a short array misses one.
  EXPECT_FALSE(json::read_text<CommandNetworkSource>(R"([["p","a","t","w"],"rs"])"));
}

TEST(ContinuationAdmission, ReaderTakesNullOrMissingEpoch) {
  const std::string tail = R"("owner":{"profile_id":"p","account_id":"a","tenant_id":"t","workspace_id":"w"},)"
                           R"("runtime_session_id":"rs","native_owner_revision":")" +
                           kRevision +
                           R"(","terminal_session_id":"ts","terminal_generation":0,"run_id":"r","command_id":"c",)"
                           R"("policy_revision":1,"policy":{"default_decision":"deny","destinations":[]}})";
  for (const std::string& head : {std::string("{"), std::string(R"({"task_epoch":null,)")}) {
    auto read = json::read_text<CommandNetworkAdmission>(head + tail);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->task_epoch);
    EXPECT_TRUE(validate_admission(*read, policy_ok));
  }
  auto empty_epoch = json::read_text<CommandNetworkAdmission>(R"({"task_epoch":"",)" + tail);
  ASSERT_TRUE(empty_epoch);
  EXPECT_FALSE(validate_admission(*empty_epoch, policy_ok));
  EXPECT_EQ(json::read_text<CommandNetworkAdmission>(R"({"task_epoch":null,"task_epoch":null,)" + tail).error(),
            "json_duplicate_key");
}

TEST(ContinuationDecision, ReadAsNameIndexOrUnitObject) {
  const std::pair<std::string, std::optional<ConnectionDecision>> cases[] = {
      {R"("allow")", ConnectionDecision::allow}, {"1", ConnectionDecision::deny},
      {R"({"deny":{}})", ConnectionDecision::deny}, {R"({"allow":null})", ConnectionDecision::allow},
      {"2", std::nullopt}, {R"("ask")", std::nullopt}, {"true", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto read = json::read_text<ConnectionDecision>(text);
    EXPECT_EQ(read ? std::optional(*read) : std::nullopt, expected) << text;
  }
}

}  // namespace
}  // namespace kelto::network_proxy
