// The system-one vocabulary: binding rules, the text forms, the canonical
// digest against vectors computed by an independent JSON writer, request
// fingerprints, the answer envelope and the probability list rule.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelto_core/json.hpp"
#include "runtime/channel/families/managed/system_one/binding.hpp"
#include "runtime/channel/families/managed/system_one/state.hpp"

namespace kelto::runtime_control::managed::system_one {
namespace {

const std::string kFingerprint(64, 'a');

json::Value binding_value() {
  return *json::parse(R"({"receipt":"r-1","owner":{"profile_id":"p","account_id":"a","tenant_id":"t",)"
                      R"("workspace_id":"w"},"catalog_model_id":"norrel-flash",)"
                      R"("model_id":"mlx-community/norrel-flash-4bit","runtime_target":"apple_silicon",)"
                      R"("runtime_generation":"g1","execution_fingerprint":")" +
                      kFingerprint + R"(","purpose":"find_by_meaning"})");
}

// The binding value with one member (or owner member) replaced.
json::Value with(std::string_view key, json::Value value, bool in_owner = false) {
  json::Value v = binding_value();
  json::Value* object = in_owner ? v.find("owner") : &v;
  if (json::Value* held = object->find(key)) {
    *held = std::move(value);
  } else {
    object->push(std::string(key), std::move(value));
  }
  return v;
}

TEST(SystemOneBinding, ParseRules) {
  ASSERT_TRUE(parse_binding(kContract, binding_value()));
  struct Case {
    const char* name;
    json::Value value;
    std::string contract = std::string(kContract);
  };
  const std::vector<Case> refused = {
      {"other contract", binding_value(), "kelto.system_one.v2"},
      {"extra key", with("chat_id", "c")},
      {"owner extra key", with("chat_id", "c", true)},
      {"owner member missing", [] {
         json::Value v = binding_value();
         v.find("owner")->as_object().pop_back();
         return v;
       }()},
      {"receipt a number", with("receipt", 7)},
      {"owner a string", with("owner", "p")},
      {"upper-case fingerprint", with("execution_fingerprint", std::string(63, 'a') + "A")},
      {"63-character fingerprint", with("execution_fingerprint", std::string(63, 'a'))},
      {"receipt of 129 bytes", with("receipt", std::string(129, 'r'))},
      {"empty runtime generation", with("runtime_generation", "")},
      {"owner member with a tab", with("tenant_id", "t\tx", true)},
      {"owner member with a C1 control", with("workspace_id", "w\u0085", true)},
      {"owner member of 257 bytes", with("profile_id", std::string(257, 'p'), true)},
      {"other catalog model", with("catalog_model_id", "vozu-flash")},
      {"unknown purpose", with("purpose", "chat")},
      {"MLX model on the compat target", with("runtime_target", "apple_silicon_compat")},
      {"GGUF model on apple_silicon",
       [] {
         json::Value v = with("model_id", std::string(kGgufModel));
         *v.find("runtime_target") = "apple_silicon";
         return v;
       }()},
      {"not an object", json::Value("binding")},
  };
  for (const auto& c : refused) {
    auto parsed = parse_binding(c.contract, c.value);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), "system_one_request_invalid") << c.name;
  }
  const std::vector<std::pair<const char*, json::Value>> accepted = {
      {"receipt of 128 bytes", with("receipt", std::string(128, 'r'))},
      {"owner member of 256 bytes", with("account_id", std::string(256, 'a'), true)},
      {"non-ASCII owner text", with("tenant_id", "Zürich", true)},
      {"GGUF on CUDA", [] {
         json::Value v = with("model_id", std::string(kGgufModel));
         *v.find("runtime_target") = "nvidia_cuda";
         return v;
       }()},
      {"GGUF on the compat target", [] {
         json::Value v = with("model_id", std::string(kGgufModel));
         *v.find("runtime_target") = "apple_silicon_compat";
         return v;
       }()},
      {"workflow purpose", with("purpose", "workflow_page_read")},
  };
  for (const auto& [name, value] : accepted) EXPECT_TRUE(parse_binding(kContract, value)) << name;
}

TEST(SystemOneBinding, FormsAndEquality) {
  Binding find = *parse_binding(kContract, binding_value());
  Binding page = *parse_binding(kContract, with("purpose", "workflow_page_read"));
  // The text form is the object read back, owner nested, members in order.
  EXPECT_EQ(json::write(serialize(find)), json::write(binding_value()));
  EXPECT_TRUE(serialize(find).find("owner")->is_object());
  EXPECT_EQ(serialize(find).find("owner")->as_object().size(), 4u);
  EXPECT_EQ(base(find), base(page));
  EXPECT_EQ(base(find).find("purpose"), nullptr);
  EXPECT_FALSE(find == page);
  Binding copy = find;
  EXPECT_TRUE(copy == find);
  copy.owner.workspace_id = "w2";
  EXPECT_FALSE(copy == find);
  EXPECT_NE(base(copy), base(find));
}

TEST(SystemOneBinding, Labels) {
  EXPECT_TRUE(label("a", 1));
  EXPECT_FALSE(label("", 1));
  EXPECT_FALSE(label("ab", 1));
  EXPECT_FALSE(label("a\x7f", 8));
  EXPECT_FALSE(label("a\u009f", 8));
  EXPECT_TRUE(label("a\u00a0", 8));  // a no-break space is no control character
  EXPECT_TRUE(valid_request_id(std::string(32, '0')));
  EXPECT_FALSE(valid_request_id(std::string(31, '0')));
  EXPECT_FALSE(valid_request_id(std::string(31, '0') + "A"));
}

TEST(SystemOneBinding, CanonicalBytesMatchAnIndependentWriter) {
  // Vectors from a separate JSON writer with sorted keys, compact separators
  // and ASCII-only output.
  auto value = json::parse(R"({"b":[1,-2,0.1,1.0,true,null,1e21,2.5e-8],"a":"é\u2028😀)"
                           "\x7f"
                           R"(","A":{"z":"x","y":"\n\u0001"}})");
  ASSERT_TRUE(value);
  EXPECT_EQ(canonical_json_bytes(*value),
            R"({"A":{"y":"\n\u0001","z":"x"},"a":"\u00e9\u2028\ud83d\ude00\u007f","b":[1,-2,0.1,1.0,true,null,1e+21,2.5e-08]})");
  EXPECT_EQ(digest(*value), "1268045e24e8ad56f004e883b8a476b39e1a8f387d0f61a38b7808ac3a5fd22b");
  // A repeated key settles to its last value instead of failing.
  EXPECT_EQ(digest(*json::parse(R"({"k":1,"k":2})")),
            "1ddca3d1f7a33ce87c75de54e2b6a7ee0e52cf11cb8b8041e102b8477d5b1a23");
}

TEST(SystemOneBinding, RequestFingerprint) {
  Binding binding = *parse_binding(kContract, binding_value());
  auto bare = *json::parse(R"({"model":"x","context_tokens":1})");
  EXPECT_EQ(request_fingerprint(binding, bare), "9cad936398a4ca027a69db2d1880e49b6f4761da9e758961e356162a708f4cf0");
  EXPECT_EQ(request_fingerprint(binding, *json::parse(R"({"state":null,"questions":null})")),
            request_fingerprint(binding, bare));
  auto asked = *json::parse(R"({"model":"m","truncate":true,"context_tokens":16383,"state":"page",)"
                            R"("questions":{"q":{"type":"noul","instructions":"Is it?"}}})");
  EXPECT_EQ(request_fingerprint(binding, asked), "6f9899d7216d0894211c347db68cceb435e9b15dfeadbed87a87fbef8323f423");
  Binding other = binding;
  other.purpose = "workflow_page_read";
  EXPECT_NE(request_fingerprint(other, asked), request_fingerprint(binding, asked));
}

TEST(SystemOneBinding, ReplySetsContractAndBinding) {
  Binding binding = *parse_binding(kContract, binding_value());
  auto answer = reply(binding, *json::parse(R"({"state":"ready","contract":"forged","binding":null})"));
  EXPECT_EQ(answer.kind(), "status");
  auto written = json::parse(answer.json());
  ASSERT_TRUE(written);
  const json::Value* body = written->find("system_one");
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->as_object().size(), 3u);
  EXPECT_EQ(body->find("contract")->as_string(), kContract);
  // Answers carry JSON values with their members sorted.
  json::Value expected = serialize(binding);
  expected.normalize();
  EXPECT_EQ(*body->find("binding"), expected);
  EXPECT_EQ(body->find("state")->as_string(), "ready");
}

TEST(SystemOneBinding, ProbabilityList) {
  auto list = probability_list(*json::parse(R"({"c":0.25,"a":0,"b":1})"));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<double>{0.0, 1.0, 0.25}));
  EXPECT_TRUE(probability_list(json::Object{})->empty());
  for (const char* value : {"1.0000001", "-0.0001", R"("0.5")", "null", "true", "[0.5]"}) {
    auto refused = probability_list(*json::parse(std::string(R"({"a":0.5,"b":)") + value + "}"));
    ASSERT_FALSE(refused) << value;
    EXPECT_EQ(refused.error(), "system_one_local_engine_unqualified") << value;
  }
}

}  // namespace
}  // namespace kelto::runtime_control::managed::system_one
