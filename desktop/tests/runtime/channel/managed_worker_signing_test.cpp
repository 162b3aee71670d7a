// The signing of preparation workers' and worker HTTP lanes' requests and
// answers: known vectors computed apart from this code (a separate canonical
// writer and HMAC-SHA-256), then every kind of malformed or altered input.

#include <gtest/gtest.h>

#include <functional>

#include "kelto_core/sha256.hpp"
#include "runtime/channel/families/managed/canonical_ascii.hpp"
#include "runtime/channel/families/managed/worker_preparation_auth.hpp"

namespace kelto::runtime_control::managed {
namespace {

namespace auth = worker_preparation_auth;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value{};
}

// Bytes 0x00..0x1f, and 0x20..0x3f for the HTTP authority.
const SecretString kKey("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const SecretString kHttpKey("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f");
const std::string kKeyId = "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd";
const std::string kReportJson = R"({"ok":true})";

json::Value binding() {
  return parse(R"({"contract_version":"worker-preparation-v1","worker":{"pid":4242,"receipt":"rcpt-\u00e9"},)"
               R"("preparation_id":"0123456789abcdef0123456789abcdef","provider_fingerprint":")" +
               std::string(64, 'c') + R"(","control_endpoint":"127.0.0.1:5000"})");
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += unit;
  return text;
}

json::Value report_request() {
  json::Value r = json::Object{};
  r.push("contract_version", "worker-preparation-v1");
  r.push("key_id", kKeyId);
  r.push("challenge", repeat("ab", 32));
  r.push("report_json", kReportJson);
  return r;
}

json::Value observe_request() {
  json::Value r = report_request();
  r.as_object().pop_back();
  r.push("report_digest", sha256_hex(kReportJson).value());
  return r;
}

json::Value measure_request() {
  json::Value r = report_request();
  r.as_object().pop_back();
  r.find("challenge")->as_string() = repeat("cd", 32);
  return r;
}

// The tag a worker would compute over `wrapped` (the primitives themselves
// are pinned by the vectors below).
std::string tag_over(const SecretString& key, const json::Value& wrapped) {
  auto bytes = engine_probe::canonical_ascii(wrapped);
  if (!bytes) return "unwritable";
  auto computation = auth::mac(key);
  if (!computation) return "no-key";
  computation->update(*bytes);
  return computation->finish()->hex();
}

std::string worker_tag(const SecretString& key, const json::Value& bound, std::string_view operation,
                       const json::Value& request) {
  json::Value wrapped = json::Object{};
  wrapped.push("binding", bound);
  wrapped.push("domain", auth::kRequestDomain);
  wrapped.push("operation", operation);
  wrapped.push("request", request);
  return tag_over(key, wrapped);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(CanonicalAscii, WritesSortedKeysAndEscapesFromDelete) {
  struct Case {
    std::string input, expected;
  } cases[] = {
      {R"({"b":1,"a":"\u00e9"})", R"({"a":"\u00e9","b":1})"},
      {R"(["\u007f","/","\"\\","\b\t\n\f\r\u0001\u001f","\ud83d\ude00","\u20ac"])",
       R"(["\u007f","/","\"\\","\b\t\n\f\r\u0001\u001f","\ud83d\ude00","\u20ac"])"},
      {R"({ "z" : true, "\u00e9":null, "A":false, "":[0, 18446744073709551615] })",
       R"({"":[0,18446744073709551615],"A":false,"z":true,"\u00e9":null})"},
  };
  for (const auto& c : cases) {
    auto written = engine_probe::canonical_ascii(parse(c.input));
    ASSERT_TRUE(written) << c.input;
    EXPECT_EQ(*written, c.expected);
  }
  EXPECT_EQ(engine_probe::canonical_ascii(parse(R"({"b":1,"a":"\u00e9"})"))->size(), 20u);

  for (std::string_view refused : {"-1", "1.0", "1e3", R"({"a":[{"b":-7}]})", R"({"a":1,"a":1})",
                                   "18446744073709551616"}) {
    EXPECT_EQ(engine_probe::canonical_ascii(parse(refused)).error(), "managed_engine_inventory_invalid") << refused;
  }
  // Text built in code that is not UTF-8 has no faithful escaped form.
  EXPECT_FALSE(engine_probe::canonical_ascii(json::Value(std::string("\xc3"))));
}

TEST(WorkerPreparationSigning, KnownVectors) {
  EXPECT_EQ(*auth::preparation_key_id(kKey), kKeyId);
  EXPECT_EQ(*auth::binding_bytes(binding()),
            R"({"contract_version":"worker-preparation-v1","control_endpoint":"127.0.0.1:5000",)"
            R"("preparation_id":"0123456789abcdef0123456789abcdef","provider_fingerprint":")" +
                std::string(64, 'c') + R"(","worker":{"pid":4242,"receipt":"rcpt-\u00e9"}})");
  const std::string binding_digest = "d4f6f42aa062a7a73f428583a51cdbab9a20bf8f53d59ad992f06867b0c90c93";
  const std::string report_digest = sha256_hex(kReportJson).value();

  struct Case {
    std::string operation;
    json::Value request;
    std::string tag, request_digest, report_digest, answer_tag;
  } cases[] = {
      {"worker_preparation_report", report_request(),
       "d51c432b3902885367597bab9da8d5e540cfa6b254c86db3488a5817dc115586",
       "6e9ae4f3bd54731c0e08eaed942b817ae1c4f47b3345348467f32ba294217a68", report_digest,
       "92199d6f957eb2fa1ac794019ef5ed260ee452bf58ffda1f49e876655a6181fb"},
      {"worker_preparation_observe", observe_request(),
       "497ea30b3deb4f7f19b37553be084c79cfc0dedf78901b938165209b51ce370c",
       "1dfd0cc90864d6f73c966a653f5a81f4f74edeac18601cfa0812c29b07e57f43", report_digest,
       "cdbe0311b526ecbd099aff31a615ff0183ac2149ba1a460f659e4e491ed96dec"},
      {"worker_preparation_measure", measure_request(),
       "bd853eca5c96a517c4b7fd688e69e4672438dfe1855d5dbbe19892c8984e7c22",
       "45b96899a9b95a1e90e157193ff9a3fcead8be4ba9ce6ff0b78b7b14eb20ef69", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto verified = auth::verify_request(kKey, binding(), c.operation, c.request, c.tag);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->key_id, kKeyId);
    EXPECT_EQ(verified->challenge, c.request.find("challenge")->as_string());
    EXPECT_EQ(verified->request_digest, c.request_digest);
    EXPECT_EQ(verified->report_digest, c.report_digest);
    EXPECT_EQ(verified->binding_digest, binding_digest);
    EXPECT_EQ(verified->operation, c.operation);
    // Nothing is remembered: the same request verifies again, alike.
    EXPECT_EQ(auth::verify_request(kKey, binding(), c.operation, c.request, c.tag)->request_digest,
              c.request_digest);
    if (c.answer_tag.empty()) continue;
    auto answer = auth::sign_response(kKey, binding(), *verified, "waiting", "managed_preparation_profiling");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->find("auth_tag")->as_string(), c.answer_tag);
    EXPECT_EQ(answer->find("kind")->as_string(), "worker_preparation");
    EXPECT_EQ(answer->find("report_digest")->as_string(), report_digest);
  }

  auto measured = auth::verify_request(kKey, binding(), "worker_preparation_measure", measure_request(),
                                       "bd853eca5c96a517c4b7fd688e69e4672438dfe1855d5dbbe19892c8984e7c22");
  ASSERT_TRUE(measured);
  auto unavailable = auth::sign_measure_response(kKey, binding(), *measured, "MTL0", std::nullopt);
  ASSERT_TRUE(unavailable);
  EXPECT_EQ(unavailable->find("auth_tag")->as_string(),
            "a62453c7e22f4ead9d1af2d692c1ab2f7f57b49a4e1490c03e02e26c52a763b8");
  EXPECT_TRUE(unavailable->find("resident_gpu_bytes")->is_null());
  EXPECT_TRUE(unavailable->find("source")->is_null());
  EXPECT_EQ(unavailable->find("reason_code")->as_string(), "managed_preparation_residency_unavailable");
  auto resident = auth::sign_measure_response(kKey, binding(), *measured, "CUDA0", 123456789);
  ASSERT_TRUE(resident);
  EXPECT_EQ(resident->find("auth_tag")->as_string(),
            "958c00650e05770bb3baec62011838a41d0a9de77fe13044812a30d0de5e32ed");
  EXPECT_EQ(resident->find("source")->as_string(), "owned_cuda_process_memory");
}

TEST(WorkerPreparationSigning, RefusesMalformedOrAlteredRequests) {
  const std::string report_tag = "d51c432b3902885367597bab9da8d5e540cfa6b254c86db3488a5817dc115586";
  struct Input {
    std::string key = std::string(kKey.reveal());
    json::Value binding = managed::binding();
    std::string operation = "worker_preparation_report";
    json::Value request = report_request();
    std::string tag;  // empty: a right tag over the altered input
    bool accepted = false;
  };
  auto padded_report = [](std::size_t size) {
    Input in;
    in.request.find("report_json")->as_string() = std::string(size, ' ');
    return in;
  };
  struct Case {
    std::string name;
    std::function<Input()> make;
  } cases[] = {
      {"right", [] { Input in; in.accepted = true; return in; }},
      {"report of 16384 bytes", [&] { auto in = padded_report(16384); in.accepted = true; return in; }},
      {"report of 16385 bytes", [&] { return padded_report(16385); }},
      {"empty report", [&] { return padded_report(0); }},
      {"non-ASCII report", [] { Input in; in.request.find("report_json")->as_string() = "{\"\xc3\xa9\":1}"; return in; }},
      {"upper-case key", [] { Input in; in.key = upper(in.key); return in; }},
      {"short key", [] { Input in; in.key.pop_back(); return in; }},
      {"upper-case tag", [&] { Input in; in.tag = upper(report_tag); return in; }},
      {"short tag", [&] { Input in; in.tag = report_tag.substr(1); return in; }},
      {"upper-case challenge", [] { Input in; auto& c = in.request.find("challenge")->as_string(); c = upper(c); return in; }},
      {"short challenge", [] { Input in; in.request.find("challenge")->as_string().pop_back(); return in; }},
      {"sixth binding member", [] { Input in; in.binding.push("extra", 1); return in; }},
      {"binding missing a member", [] { Input in; in.binding.as_object().pop_back(); in.binding.push("other", 1); return in; }},
      {"binding of another version", [] { Input in; in.binding.find("contract_version")->as_string() = "worker-preparation-v2"; return in; }},
      {"binding over 8192 bytes", [] { Input in; in.binding.find("preparation_id")->as_string() = std::string(8192, 'p'); return in; }},
      {"binding with a negative number", [] { Input in; *in.binding.find("worker")->find("pid") = json::Value(-1); return in; }},
      {"binding not an object", [] { Input in; in.binding = json::Array{}; return in; }},
      {"unknown operation", [] { Input in; in.operation = "worker_preparation_promote"; return in; }},
      {"request not an object", [] { Input in; in.request = json::Value("x"); return in; }},
      {"report carrying a report digest", [] { Input in; in.request.push("report_digest", std::string(64, 'a')); return in; }},
      {"observation without report digest", [] { Input in; in.operation = "worker_preparation_observe"; in.request.as_object().pop_back(); in.request.push("other", std::string(64, 'a')); return in; }},
      {"observation with a short digest", [] { Input in; in.operation = "worker_preparation_observe"; in.request = observe_request(); in.request.find("report_digest")->as_string().pop_back(); return in; }},
      {"measurement with a report", [] { Input in; in.operation = "worker_preparation_measure"; return in; }},
      {"request of another version", [] { Input in; in.request.find("contract_version")->as_string() = "worker-preparation-v0"; return in; }},
      {"foreign key identifier", [] { Input in; in.request.find("key_id")->as_string() = std::string(64, '0'); return in; }},
      {"key identifier as a number", [] { Input in; *in.request.find("key_id") = json::Value(7); return in; }},
      // Altered after the worker signed it.
      {"binding altered", [&] { Input in; in.tag = report_tag; in.binding.find("preparation_id")->as_string().back() = 'e'; return in; }},
      {"worker identity altered", [&] { Input in; in.tag = report_tag; *in.binding.find("worker")->find("pid") = json::Value(4243); return in; }},
      {"operation altered", [&] { Input in; in.tag = report_tag; in.operation = "worker_preparation_observe"; return in; }},
      {"report altered", [&] { Input in; in.tag = report_tag; in.request.find("report_json")->as_string() = R"({"ok":false})"; return in; }},
      {"challenge altered", [&] { Input in; in.tag = report_tag; in.request.find("challenge")->as_string().front() = 'b'; return in; }},
      {"signed under another key", [] { Input in; in.tag = worker_tag(kHttpKey, in.binding, in.operation, in.request); return in; }},
  };
  for (const auto& c : cases) {
    Input in = c.make();
    const std::string tag = in.tag.empty() ? worker_tag(kKey, in.binding, in.operation, in.request) : in.tag;
    auto verified = auth::verify_request(SecretString(in.key), in.binding, in.operation, in.request, tag);
    if (in.accepted) {
      EXPECT_TRUE(verified) << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_EQ(verified.error(), "worker_preparation_auth_invalid") << c.name;
    }
  }
}

TEST(WorkerPreparationSigning, AnswersAreSignedOnlyWithinTheirRules) {
  auto report = auth::verify_request(kKey, binding(), "worker_preparation_report", report_request(),
                                     worker_tag(kKey, binding(), "worker_preparation_report", report_request()));
  auto measure = auth::verify_request(kKey, binding(), "worker_preparation_measure", measure_request(),
                                      worker_tag(kKey, binding(), "worker_preparation_measure", measure_request()));
  ASSERT_TRUE(report && measure);
  json::Value other_binding = binding();
  other_binding.find("control_endpoint")->as_string() = "127.0.0.1:5001";
  const SecretString other_key(std::string(64, 'e'));

  struct Decision {
    std::string name, decision, reason;
    bool signed_ = false;
  } decisions[] = {
      {"promoted", "promoted", "managed_preparation_ready", true},
      {"rejected", "rejected", "A-z.0_9", true},
      {"reason of 96", "waiting", std::string(96, 'r'), true},
      {"reason of 97", "waiting", std::string(97, 'r')},
      {"empty reason", "waiting", ""},
      {"reason with a space", "waiting", "managed preparation"},
      {"reason with a slash", "waiting", "a/b"},
      {"unknown decision", "maybe", "x"},
  };
  for (const auto& d : decisions) {
    auto answer = auth::sign_response(kKey, binding(), *report, d.decision, d.reason);
    EXPECT_EQ(answer.has_value(), d.signed_) << d.name;
    if (!answer) {
      EXPECT_EQ(answer.error(), "worker_preparation_auth_invalid") << d.name;
    }
  }
  // The answer must come from the key and binding that verified the request,
  // for the kind of request that was verified.
  EXPECT_FALSE(auth::sign_response(other_key, binding(), *report, "waiting", "x"));
  EXPECT_FALSE(auth::sign_response(kKey, other_binding, *report, "waiting", "x"));
  EXPECT_FALSE(auth::sign_response(kKey, binding(), *measure, "waiting", "x"));
  EXPECT_FALSE(auth::sign_measure_response(kKey, binding(), *report, "MTL0", std::nullopt));
  EXPECT_FALSE(auth::sign_measure_response(other_key, binding(), *measure, "MTL0", std::nullopt));
  EXPECT_FALSE(auth::sign_measure_response(kKey, other_binding, *measure, "MTL0", std::nullopt));

  struct Measurement {
    std::string device;
    std::optional<std::int64_t> bytes;
    bool signed_;
  } measurements[] = {{"MTL0", std::nullopt, true}, {"CUDA0", std::nullopt, true}, {"CUDA0", 1, true},
                      {"MTL0", 1, false},          {"CUDA0", 0, false},           {"CUDA0", -5, false},
                      {"cuda0", std::nullopt, false}, {"GPU0", std::nullopt, false}};
  for (const auto& m : measurements) {
    EXPECT_EQ(auth::sign_measure_response(kKey, binding(), *measure, m.device, m.bytes).has_value(), m.signed_)
        << m.device << " " << m.bytes.value_or(-1);
  }
  // Only a verified measurement is vouched for.
  EXPECT_EQ(auth::resident_bytes(GpuSample{.measured_bytes = 5, .verified = true}), 5);
  EXPECT_EQ(auth::resident_bytes(GpuSample{.measured_bytes = 5, .verified = false}), std::nullopt);
  EXPECT_EQ(auth::resident_bytes(GpuSample{.measured_bytes = ~0ull, .verified = true}), std::nullopt);
}

// ---------------------------------------------------------------- worker HTTP authority

json::Value http_request() {
  const std::string challenge = repeat("ef", 32);
  return parse(R"({"contract_version":"worker-http-authority-read-v1","service":"llama","lane":"system_one",)"
               R"("endpoint":"http://127.0.0.1:8080","expected_receipt_digest":null,"challenge":")" +
               challenge +
               R"(","connection":{"client_ip":"127.0.0.1","client_port":40000,"server_ip":"::1","server_port":5000}})");
}

std::string http_tag(const SecretString& key, std::string_view session, const json::Value& request) {
  json::Value wrapped = json::Object{};
  wrapped.push("domain", auth::kHttpAuthorityRequestDomain);
  wrapped.push("request", request);
  wrapped.push("session_id", session);
  return tag_over(key, wrapped);
}

json::Value scope() {
  return parse(R"({"contract_version":"worker-http-v1","service":"llama","lane":"system_one",)"
               R"("endpoint":"http://127.0.0.1:8080","session_id":"session-1","receipt":"rcpt","pid":4242})");
}

TEST(WorkerHttpAuthoritySigning, KnownVectors) {
  const std::string digest = "83e1ba076118db16eeb3313e3799c595f48ddda225a983498ee951a9dcb33467";
  auto verified = auth::verify_worker_http_authority_request(
      kHttpKey, "session-1", http_request(), "4485895dae2efe559bc56569d7067db3826e1be6bfa601836f0001fc3fb9a364");
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(*verified, digest);
  const SecretString token(repeat("7", 64));
  auto answer = auth::sign_worker_http_authority_response(kHttpKey, "session-1", digest,
                                                          http_request().find("challenge")->as_string(), scope(), token);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->find("auth_tag")->as_string(), "f781b1083c8f20e1d49850ed168166bc1f1010a885e2fae0617484198c8a7cb6");
  EXPECT_EQ(*answer->find("scope"), scope());
  EXPECT_EQ(answer->find("token")->as_string(), token.reveal());
  // Under another session identifier the same tag proves nothing.
  EXPECT_FALSE(auth::verify_worker_http_authority_request(
      kHttpKey, "session-2", http_request(), "4485895dae2efe559bc56569d7067db3826e1be6bfa601836f0001fc3fb9a364"));
}

TEST(WorkerHttpAuthoritySigning, RefusesMalformedRequests) {
  using Edit = std::function<void(json::Value&)>;
  auto set = [](std::string_view key, json::Value value) -> Edit {
    return [key = std::string(key), value](json::Value& r) { *r.find(key) = value; };
  };
  auto at = [](std::string_view member, json::Value value) -> Edit {
    return [member = std::string(member), value](json::Value& r) { *r.find("connection")->find(member) = value; };
  };
  struct Case {
    std::string name;
    Edit edit;
    bool accepted = false;
    std::string session = "session-1";
  } cases[] = {
      {"as signed", [](json::Value&) {}, true},
      {"any 127/8 client", at("client_ip", "127.255.0.9"), true},
      {"IPv6 loopback client", at("client_ip", "::1"), true},
      {"highest port", at("server_port", 65535), true},
      {"expected receipt digest given", set("expected_receipt_digest", std::string(64, '0')), true},
      {"session of 128 bytes", [](json::Value&) {}, true, std::string(128, 's')},
      {"eighth member", [](json::Value& r) { r.push("extra", nullptr); }},
      {"expected receipt digest missing", [](json::Value& r) { r.as_object().erase(r.as_object().begin() + 4); r.push("extra", nullptr); }},
      {"scope's contract version", set("contract_version", "worker-http-v1")},
      {"unknown service", set("service", "gpu")},
      {"unknown lane", set("lane", "Main")},
      {"endpoint of 513 bytes", set("endpoint", std::string(513, 'e'))},
      {"endpoint of 512 bytes", set("endpoint", std::string(512, 'e')), true},
      {"empty endpoint", set("endpoint", "")},
      {"non-ASCII endpoint", set("endpoint", "http://h\xc3\xa9:1")},
      {"short expected receipt digest", set("expected_receipt_digest", std::string(63, '0'))},
      {"upper-case challenge", set("challenge", std::string(64, 'E'))},
      {"client named localhost", at("client_ip", "localhost")},
      {"zero-padded client", at("client_ip", "127.000.000.001")},
      {"client outside loopback", at("client_ip", "10.0.0.1")},
      {"bracketed IPv6", at("server_ip", "[::1]")},
      {"long IPv6 form", at("server_ip", "0:0:0:0:0:0:0:1")},
      {"IPv4-mapped loopback", at("server_ip", "::ffff:127.0.0.1")},
      {"port 0", at("client_port", 0)},
      {"port 65536", at("client_port", 65536)},
      {"port as text", at("client_port", "40000")},
      {"negative port", at("client_port", -1)},
      {"fifth connection member", [](json::Value& r) { r.find("connection")->push("scheme", "tcp"); }},
      {"connection not an object", set("connection", "127.0.0.1:1")},
      {"empty session", [](json::Value&) {}, false, ""},
      {"session of 129 bytes", [](json::Value&) {}, false, std::string(129, 's')},
  };
  for (const auto& c : cases) {
    json::Value request = http_request();
    c.edit(request);
    auto verified = auth::verify_worker_http_authority_request(kHttpKey, c.session, request,
                                                               http_tag(kHttpKey, c.session, request));
    EXPECT_EQ(verified.has_value(), c.accepted) << c.name;
    if (!verified) {
      EXPECT_EQ(verified.error(), "worker_preparation_auth_invalid") << c.name;
    }
  }
  // A right request with a tag that is not.
  const std::string tag = http_tag(kHttpKey, "session-1", http_request());
  EXPECT_FALSE(auth::verify_worker_http_authority_request(kHttpKey, "session-1", http_request(), upper(tag)));
  EXPECT_FALSE(auth::verify_worker_http_authority_request(kKey, "session-1", http_request(), tag));
}

TEST(WorkerHttpAuthoritySigning, SignsOnlyAWellFormedScopeOfThisSession) {
  const std::string hex(64, 'a');
  const SecretString token(hex);
  auto with = [](std::string_view key, json::Value value) {
    json::Value s = scope();
    *s.find(key) = std::move(value);
    return s;
  };
  struct Case {
    std::string name;
    json::Value scope;
    bool signed_;
  } cases[] = {
      {"worker scope", scope(), true},
      {"model server key scope", with("contract_version", "llama-api-key-v1"), true},
      {"highest pid", with("pid", 4294967295u), true},
      {"pid 0", with("pid", 0), false},
      {"pid over 32 bits", with("pid", std::uint64_t{4294967296}), false},
      {"pid as text", with("pid", "4242"), false},
      {"another session", with("session_id", "session-2"), false},
      {"request contract", with("contract_version", "worker-http-authority-read-v1"), false},
      {"eighth member", [] { json::Value s = scope(); s.push("x", 1); return s; }(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::sign_worker_http_authority_response(kHttpKey, "session-1", hex, hex, c.scope, token).has_value(),
              c.signed_)
        << c.name;
  }
  EXPECT_FALSE(auth::sign_worker_http_authority_response(kHttpKey, "session-1", hex, hex, scope(), SecretString("t")));
  EXPECT_FALSE(auth::sign_worker_http_authority_response(kHttpKey, "session-1", "d", hex, scope(), token));
  EXPECT_FALSE(auth::sign_worker_http_authority_response(kHttpKey, "session-1", hex, upper(hex), scope(), token));
}

}  // namespace
}  // namespace kelto::runtime_control::managed
