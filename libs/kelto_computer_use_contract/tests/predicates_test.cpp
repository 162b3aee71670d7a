#include "kelto_computer_use_contract/predicates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kelto::computer_use::verification {
namespace {

Result<StatePredicate> read_predicate(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  StatePredicate out;
  KELTO_TRY_STATUS(json::Codec<StatePredicate>::read(*parsed, out));
  return out;
}

struct ReadCase {
  const char* json;
  const char* refusal;  // nullptr: reads
};

TEST(StatePredicateReading, ShapesTypesAndWidths) {
  const ReadCase cases[] = {
      {R"({"window":{"exists":true}})", nullptr},
      {R"({"window":null,"element":null})", nullptr},
      {R"([null,{"selector":{"role":"button"},"exists":true}])", nullptr},
      {R"([{"exists":true},null,null])", "json_array_length_invalid"},
      {R"({"element":{"selector":["button","OK"],"value":"x"}})", nullptr},
      {R"({"window":{"bounds":[-5,-6,10,20]}})", nullptr},
      {R"({"window":{"bounds":{"x_micropoints":0,"y_micropoints":0,"width_micropoints":1,"height_micropoints":1,"tolerance_micropoints":null}}})",
       nullptr},
      {R"({"window":{"bounds":{"x_micropoints":0,"y_micropoints":0,"width_micropoints":1}}})",
       "json_missing_key"},
      {R"({"window":{"bounds":[0,0,-1,1]}})", "json_number_out_of_range"},
      {R"({"window":{"bounds":[0,0,1.0,1]}})", "json_number_out_of_range"},
      {R"({"element":{"exists":true}})", "json_missing_key"},
      {R"({"element":{"selector":{"name":"OK"},"exists":true}})", "json_unknown_key"},
      {R"({"window":{"exists":true,"exists":true}})", "json_duplicate_key"},
      {R"({"window":{"exists":"yes"}})", "json_type_invalid"},
      {R"({"screen":{}})", "json_unknown_key"},
      {R"("window")", "json_type_invalid"},
  };
  for (const auto& c : cases) {
    auto read = read_predicate(c.json);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.json << ": " << read.error();
    } else {
      ASSERT_FALSE(read.has_value()) << c.json;
      EXPECT_EQ(read.error(), c.refusal) << c.json;
    }
  }
}

struct ValidateCase {
  const char* predicate;
  bool valid;
};

TEST(VerifyRequestValidation, EachPredicateRule) {
  const std::string role_257(257, 'a');
  const std::string value_65536 = R"({"element":{"selector":{"label":"OK"},"value":")" +
                                  std::string(65536, 'v') + "\"}}";
  const std::string value_65537 = R"({"element":{"selector":{"label":"OK"},"value":")" +
                                  std::string(65537, 'v') + "\"}}";
  const std::string long_role = R"({"element":{"selector":{"role":")" + role_257 +
                                R"("},"exists":true}})";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"window":{"exists":true},"element":{"selector":{"role":"button"},"exists":true}})",
       false},
      {R"({})", false},
      {R"({"element":{"selector":{},"exists":true}})", false},
      {R"({"element":{"selector":{"label":"OK"}}})", false},
      {R"({"element":{"selector":{"label":"OK"},"exists":false}})", false},
      {R"({"element":{"selector":{"label":"OK"},"value":""}})", true},
      {R"({"element":{"selector":{"label":"OK"},"enabled":false}})", true},
      {R"({"element":{"selector":{"role":"button"},"selected":true}})", true},
      {value_65536, true},
      {value_65537, false},
      {R"({"element":{"selector":{"label":"OK"},"value":"a\u0000b"}})", false},
      {long_role, false},
      {R"({"element":{"selector":{"role":""},"exists":true}})", false},
      {R"({"element":{"selector":{"label":" OK"},"exists":true}})", false},
      // A bad role is refused even when the label would pass.
      {R"({"element":{"selector":{"role":"a\u0007","label":"OK"},"exists":true}})", false},
      {R"({"window":{}})", false},
      {R"({"window":{"exists":false}})", true},
      {R"({"window":{"exists":false,"bounds":[0,0,10,10]}})", true},
      {R"({"window":{"bounds":[0,0,0,10]}})", false},
      {R"({"window":{"bounds":[0,0,10,0]}})", false},
      {R"({"window":{"bounds":[0,0,10,10,100000000]}})", true},
      {R"({"window":{"bounds":[0,0,10,10,100000001]}})", false},
  };
  for (const auto& [text, valid] : cases) {
    auto predicate = read_predicate(text);
    ASSERT_TRUE(predicate.has_value()) << text;
    std::vector<StatePredicate> list{*predicate};
    auto status = validate_verify_request(list, 5000, 2);
    EXPECT_EQ(status.has_value(), valid) << text;
    if (!status) {
      EXPECT_EQ(status.error(), "computer_request_invalid");
    }
  }
}

TEST(VerifyRequestValidation, RequestBounds) {
  StatePredicate good;
  good.window = WindowPredicate{.exists = true, .bounds = std::nullopt};
  struct Case {
    std::size_t count;
    std::uint32_t timeout_ms;
    std::uint8_t stable_samples;
    bool valid;
  };
  const Case cases[] = {
      {1, 5000, 2, true},  {8, 10000, 5, true}, {0, 5000, 2, false}, {9, 5000, 2, false},
      {1, 10001, 2, false}, {1, 5000, 0, false}, {1, 5000, 6, false}, {1, 0, 2, false},
      {1, 0, 1, true},
  };
  for (const auto& c : cases) {
    std::vector<StatePredicate> list(c.count, good);
    EXPECT_EQ(validate_verify_request(list, c.timeout_ms, c.stable_samples).has_value(), c.valid)
        << c.count << " " << c.timeout_ms << " " << int(c.stable_samples);
  }
  // The bounds are checked before any predicate: an empty predicate in a
  // list of nine is not what fails first, but either way it fails.
  std::vector<StatePredicate> bad_first{StatePredicate{}, good};
  EXPECT_FALSE(validate_verify_request(bad_first, 5000, 2).has_value());
}

PredicateOutcome outcome(std::uint8_t index, VerificationStatus status,
                         std::optional<VerificationUnknownReason> reason = std::nullopt) {
  return PredicateOutcome{.index = index, .status = status, .unknown_reason = reason,
                          .observed = std::nullopt};
}

TEST(VerifyStateResultValidation, CountsOrderReasonsFactsAndAggregate) {
  using S = VerificationStatus;
  using R = VerificationUnknownReason;
  auto base = [] {
    VerifyStateResult r;
    r.status = S::satisfied;
    r.stable = true;
    r.elapsed_ms = 400;
    r.samples = 2;
    r.predicates = {outcome(0, S::satisfied)};
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(VerifyStateResult&)> change;
    std::size_t request_count;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"plain", [](auto&) {}, 1, true},
      {"count differs from request", [](auto&) {}, 2, false},
      {"request of no predicates", [](auto& r) { r.predicates.clear(); }, 0, false},
      {"no samples", [](auto& r) { r.samples = 0; }, 1, false},
      {"elapsed at the cap", [](auto& r) { r.elapsed_ms = 11000; }, 1, true},
      {"elapsed over the cap", [](auto& r) { r.elapsed_ms = 11001; }, 1, false},
      {"satisfied but not stable", [](auto& r) { r.stable = false; }, 1, false},
      {"indexes out of order",
       [](auto& r) {
         r.predicates = {outcome(0, S::satisfied), outcome(2, S::satisfied),
                         outcome(1, S::satisfied)};
       },
       3, false},
      {"unknown without reason",
       [](auto& r) {
         r.status = S::unknown;
         r.predicates = {outcome(0, S::unknown)};
       },
       1, false},
      {"satisfied with reason",
       [](auto& r) { r.predicates = {outcome(0, S::satisfied, R::multi_match)}; }, 1, false},
      {"unsatisfied beats unknown, stated as unknown",
       [](auto& r) {
         r.status = S::unknown;
         r.predicates = {outcome(0, S::satisfied), outcome(1, S::unknown, R::target_missing),
                         outcome(2, S::unsatisfied)};
       },
       3, false},
      {"unsatisfied beats unknown",
       [](auto& r) {
         r.status = S::unsatisfied;
         r.stable = false;
         r.predicates = {outcome(0, S::satisfied), outcome(1, S::unknown, R::target_missing),
                         outcome(2, S::unsatisfied)};
       },
       3, true},
      {"window fact of zero width",
       [](auto& r) {
         r.predicates[0].observed = WindowFact{.exists = true, .bounds = DesktopBounds{0, 0, 0, 5}};
       },
       1, false},
      {"element fact without matches but with an index",
       [](auto& r) {
         ElementFact fact;
         fact.element_index = 3;
         r.predicates[0].observed = fact;
       },
       1, false},
      {"element fact with a long label",
       [](auto& r) {
         ElementFact fact;
         fact.matches = 1;
         fact.label = std::string(257, 'l');
         r.predicates[0].observed = fact;
       },
       1, false},
      {"element fact with a NUL in its value",
       [](auto& r) {
         ElementFact fact;
         fact.matches = 1;
         fact.value = std::string("a\0b", 3);
         r.predicates[0].observed = fact;
       },
       1, false},
      {"element fact in bounds",
       [](auto& r) {
         ElementFact fact;
         fact.matches = 1;
         fact.element_index = 0;
         fact.label = std::string(256, 'l');
         fact.value = std::string(65536, 'v');
         r.predicates[0].observed = fact;
       },
       1, true},
  };
  for (const auto& c : cases) {
    auto result = base();
    c.change(result);
    auto status = result.validate(c.request_count);
    EXPECT_EQ(status.has_value(), c.valid) << c.name;
    if (!status) {
      EXPECT_EQ(status.error(), "computer_provider_response_invalid") << c.name;
    }
  }
}

TEST(VerifyStateResultWriting, DeclaredOrderAndLeftOutReason) {
  ElementFact two_matches;
  two_matches.matches = 2;
  VerifyStateResult result;
  result.status = VerificationStatus::unknown;
  result.stable = false;
  result.elapsed_ms = 120;
  result.samples = 3;
  result.predicates = {
      PredicateOutcome{.index = 0,
                       .status = VerificationStatus::satisfied,
                       .unknown_reason = std::nullopt,
                       .observed = WindowFact{.exists = true, .bounds = DesktopBounds{-1, 2, 3, 4}}},
      PredicateOutcome{.index = 1,
                       .status = VerificationStatus::unknown,
                       .unknown_reason = VerificationUnknownReason::stability_unproven,
                       .observed = two_matches},
  };
  EXPECT_EQ(
      json::write(result),
      R"({"status":"unknown","stable":false,"elapsed_ms":120,"samples":3,"predicates":[)"
      R"({"index":0,"status":"satisfied","observed":{"kind":"window","exists":true,"bounds":)"
      R"({"x_micropoints":-1,"y_micropoints":2,"width_micropoints":3,"height_micropoints":4}}},)"
      R"({"index":1,"status":"unknown","unknown_reason":"stability_unproven",)"
      R"("observed":{"kind":"element","matches":2}}]})");
  EXPECT_TRUE(result.validate(2).has_value());
}

}  // namespace
}  // namespace kelto::computer_use::verification
