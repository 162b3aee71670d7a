// Person signing of approvals: plain proofs, and browser-task consents
// checked against the pending task and recorded on it.

#include "bridge_support.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::testing {
namespace {

namespace pp = person_proof;

class FakeTaskPolicy final : public BrowserTaskPolicy {
 public:
  Status verify_source(BridgeInner& bridge, const PendingTaskPreparation&) override {
    ++verifications;
    if (on_verify) on_verify(bridge, verifications);
    if (failure) return fail(*failure);
    return ok();
  }
  std::optional<Result<BrowserSurfaceResponse>> task_surface_route(BridgeInner&,
                                                                   const BrowserSurfaceRequest&) override {
    return std::nullopt;
  }
  int verifications = 0;
  std::optional<std::string> failure;
  std::function<void(BridgeInner&, int)> on_verify;
};

class PersonSigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.sessions->browser_task_policy = policy;
    auto started = fixture.start("session-1");
    ASSERT_TRUE(started);
    bridge.emplace(std::move(*started));
  }
  void TearDown() override {
    if (bridge) {
      EXPECT_TRUE(bridge->stop());
    }
  }

  // A task preparation "prep-1" waiting for the person's answer to
  // approval request "req-1" of run "run-1".
  std::shared_ptr<NativePendingPersonRequest> add_pending_task() {
    auto request = std::make_shared<NativePendingPersonRequest>("req-1", "prep-1");
    PendingTaskPreparation preparation;
    preparation.lookup.run_id = "run-1";
    preparation.lookup.chat_id = "chat-1";
    preparation.person_request = request;
    preparation.task_binding = "binding-1";
    auto state = bridge->inner()->browser_policy.lock("x");
    (*state)->preparations.pending.emplace("prep-1", std::move(preparation));
    return request;
  }

  static pp::PersonProofRequest resolution(const std::string& body) {
    return {"approval.resolve", "POST", "/api/approvals/resolve", "", pp::body_digest(body)};
  }

  Result<std::string> sign(pp::PersonProofRequest request, std::optional<std::string> body) {
    return bridge->person_sign_with_approval_body(std::move(request), std::move(body));
  }

  // The proof checks out with the session's key and audience.
  bool verifies(const std::string& proof, const pp::PersonProofRequest& request) {
    const auto& inner = *bridge->inner();
    auto verifier = pp::PersonProofVerifier::create(inner.person_audience, {inner.person_signer->person_key()});
    return verifier && verifier->verify(std::string_view(proof), request).has_value();
  }

  PersonDecision decision(const std::shared_ptr<NativePendingPersonRequest>& request) {
    return **request->decision.lock("x");
  }

  BridgeFixture fixture;
  std::shared_ptr<FakeTaskPolicy> policy = std::make_shared<FakeTaskPolicy>();
  std::optional<RuntimeControlBridge> bridge;
};

constexpr std::string_view kApprove =
    R"({"request_id":"req-1","approved":true,"response":{"browser_session_access":"task"},"resolution_source":"desktop"})";
constexpr std::string_view kDeny = R"({"request_id":"req-1","approved":false})";

TEST_F(PersonSigningTest, PlainRequests) {
  const pp::PersonProofRequest plain{"chat.message.send", "POST", "/api/chat", "b=1&a=2", std::string(64, 'a')};
  // Without a body the browser policy is not even looked at.
  try {
    auto held = bridge->inner()->browser_policy.lock("x");
    throw std::runtime_error("poison the policy lock");
  } catch (const std::runtime_error&) {
  }
  auto proof = sign(plain, std::nullopt);
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_TRUE(verifies(*proof, plain));
  EXPECT_TRUE(proof->starts_with("v1;key=" + bridge->inner()->person_signer->key_id() + ";aud=" +
                                 bridge->inner()->person_audience + ";op=chat.message.send;"));

  auto not_person = plain;
  not_person.operation = "chat.message.read";
  EXPECT_EQ(sign(not_person, std::nullopt).error(), "person_proof_operation_invalid");
  auto bad_method = plain;
  bad_method.method = "post";
  EXPECT_EQ(sign(bad_method, std::nullopt).error(), "person_proof_request_invalid");
  // With a body, the poisoned policy answers.
  EXPECT_EQ(sign(resolution("{}"), std::string("{}")).error(), "browser_policy_unavailable");
}

TEST_F(PersonSigningTest, BodyChecksBeforeAnyTask) {
  const pp::PersonProofRequest other{"chat.message.send", "POST", "/api/chat", "", pp::body_digest("{}")};
  // 65,536 bytes is the largest body; one more is refused before anything
  // else, even for an operation that is not a person operation.
  std::string largest = R"({"pad":")" + std::string(65536 - 10, 'x') + R"("})";
  ASSERT_EQ(largest.size(), 65536u);
  EXPECT_TRUE(sign({"chat.message.send", "POST", "/api/chat", "", pp::body_digest(largest)}, largest));
  std::string too_large = largest + " ";
  EXPECT_EQ(sign({"not.a.person.op", "POST", "/x", "", pp::body_digest(too_large)}, too_large).error(),
            "person_proof_request_invalid");
  EXPECT_EQ(sign(other, std::string("{ }")).error(), "person_proof_request_invalid");  // digest differs
  EXPECT_EQ(sign({"chat.message.send", "POST", "/api/chat", "", pp::body_digest("")}, std::string()).error(),
            "person_proof_request_invalid");  // not JSON
  EXPECT_EQ(sign({"chat.message.send", "POST", "/api/chat", "", pp::body_digest("{} x")}, std::string("{} x"))
                .error(),
            "person_proof_request_invalid");
  // A body that names no pending task is signed like any request, extra
  // keys and all.
  add_pending_task();
  const std::string unmatched = R"({"request_id":"req-9","approved":true,"extra":1})";
  auto proof = sign({"run.continue", "PUT", "/api/run", "x=1", pp::body_digest(unmatched)}, unmatched);
  ASSERT_TRUE(proof);
  EXPECT_EQ(policy->verifications, 0);
  bridge->inner()->stopping.store(true);
  EXPECT_EQ(sign(other, std::string("{}")).error(), "person_proof_unavailable");
}

TEST_F(PersonSigningTest, ApprovalIsCheckedSignedAndRecorded) {
  auto pending = add_pending_task();
  const std::string body(kApprove);
  auto proof = sign(resolution(body), body);
  ASSERT_TRUE(proof) << proof.error();
  EXPECT_TRUE(verifies(*proof, resolution(body)));
  EXPECT_EQ(decision(pending), PersonDecision::approved);
  // The source is verified before signing and again before recording.
  EXPECT_EQ(policy->verifications, 2);

  // The same approval again: another valid proof, the state unchanged; a
  // denial now contradicts it.
  auto again = sign(resolution(body), body);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *proof);
  EXPECT_EQ(decision(pending), PersonDecision::approved);
  const std::string deny(kDeny);
  EXPECT_EQ(sign(resolution(deny), deny).error(), "browser_approval_context_invalid");

  // Once the task consumed the approval, signing it again still succeeds.
  **pending->decision.lock("x") = PersonDecision::approved_and_consumed;
  EXPECT_TRUE(sign(resolution(body), body));
  EXPECT_EQ(decision(pending), PersonDecision::approved_and_consumed);
}

TEST_F(PersonSigningTest, DenialNeedsNoResponseAndNoSourceCheck) {
  auto pending = add_pending_task();
  const std::string deny(kDeny);
  ASSERT_TRUE(sign(resolution(deny), deny));
  EXPECT_EQ(decision(pending), PersonDecision::denied);
  EXPECT_EQ(policy->verifications, 0);
  const std::string approve(kApprove);
  EXPECT_EQ(sign(resolution(approve), approve).error(), "browser_approval_context_invalid");
}

TEST_F(PersonSigningTest, BodiesThatDoNotFitThePendingTask) {
  struct Case {
    std::string body;
    std::function<void(pp::PersonProofRequest&)> change;
    std::string code;
  };
  const auto none = [](pp::PersonProofRequest&) {};
  const std::vector<Case> cases = {
      {std::string(kApprove), [](auto& r) { r.method = "PUT"; }, "person_proof_request_invalid"},
      {std::string(kApprove), [](auto& r) { r.query = "x=1"; }, "person_proof_request_invalid"},
      {std::string(kApprove), [](auto& r) { r.path = "/api/approvals/other"; }, "person_proof_request_invalid"},
      {std::string(kApprove), [](auto& r) { r.operation = "plan_review.resolve"; }, "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":true,"response":{"browser_session_access":"task"},"resolution_source":"Desktop"})",
       none, "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":true,"resolution_source":7})", none, "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":false,"unknown":1})", none, "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":"yes"})", none, "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":false,"approved":false})", none, "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":true,"response":{"browser_session_access":"tab"}})", none,
       "person_proof_request_invalid"},
      {R"({"request_id":"req-1","approved":true})", none, "browser_approval_context_invalid"},
      {R"({"request_id":"req-1","approved":false,"expected_run_id":"run-2"})", none,
       "browser_approval_context_invalid"},
      {R"({"request_id":"req-1","approved":false,"expected_assistant_message_id":""})", none,
       "browser_approval_context_invalid"},
      {R"({"request_id":"req-1","approved":false,"expected_run_id":"run-1","expected_state_version":3})", none, ""},
  };
  for (const auto& c : cases) {
    auto pending = add_pending_task();
    auto request = resolution(c.body);
    c.change(request);
    auto result = sign(request, c.body);
    if (c.code.empty()) {
      EXPECT_TRUE(result) << c.body;
    } else {
      ASSERT_FALSE(result) << c.body;
      EXPECT_EQ(result.error(), c.code) << c.body;
      EXPECT_EQ(decision(pending), PersonDecision::undecided) << c.body;
    }
    (*bridge->inner()->browser_policy.lock("x"))->preparations.pending.clear();
  }
}

TEST_F(PersonSigningTest, TaskThatChangedMeanwhileIsRefused) {
  const std::string body(kApprove);
  // The source check's own refusal.
  auto pending = add_pending_task();
  policy->failure = "browser_page_changed";
  EXPECT_EQ(sign(resolution(body), body).error(), "browser_page_changed");
  policy->failure.reset();
  EXPECT_EQ(decision(pending), PersonDecision::undecided);

  // The preparation is replaced while the proof is made.
  policy->verifications = 0;
  policy->on_verify = [&](BridgeInner& inner, int call) {
    if (call != 2) return;
    auto state = inner.browser_policy.lock("x");
    (*state)->preparations.pending.erase("prep-1");
  };
  EXPECT_EQ(sign(resolution(body), body).error(), "browser_task_revoked");
  EXPECT_EQ(decision(pending), PersonDecision::undecided);

  // The task loses its binding before it is checked the first time.
  pending = add_pending_task();
  policy->on_verify = [&](BridgeInner& inner, int) {
    auto state = inner.browser_policy.lock("x");
    (*state)->preparations.pending.at("prep-1").task_binding.reset();
  };
  EXPECT_EQ(sign(resolution(body), body).error(), "browser_task_revoked");
}

}  // namespace
}  // namespace kelto::runtime_control::testing
