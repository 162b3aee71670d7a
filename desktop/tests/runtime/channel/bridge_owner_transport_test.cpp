// Surface and connector-widget transports bound to their owners.

#include "bridge_support.hpp"
#include "runtime/channel/bridge_inner.hpp"

namespace kelto::runtime_control::testing {
namespace {

using browser_owner_transport::admitted_task_surface_transport;
using browser_owner_transport::finite_surface;

// A host's surface transport that records what it was sent and can run a
// step while a request is "in flight".
struct RecordingSurface {
  std::vector<BrowserSurfaceRequest> sent;
  std::function<void()> in_flight;
  std::uint64_t answered_generation = 7;

  SurfaceTransport transport() {
    return [this](const BrowserSurfaceRequest& request) -> Result<BrowserSurfaceResponse> {
      sent.push_back(request);
      if (in_flight) in_flight();
      json::Value payload = json::Object{};
      payload.push("generation", answered_generation);
      return BrowserSurfaceResponse{std::move(payload)};
    };
  }
};

BrowserSurfaceRequest surface_request(SurfaceOperation op, std::string presentation = "p-1",
                                      std::uint64_t generation = 3) {
  BrowserSurfaceRequest request;
  request.operation = op;
  request.request_id = "r-1";
  request.presentation_id = std::move(presentation);
  request.generation = generation;
  return request;
}

struct LiveSession {
  LiveSession() {
    auto started = fixture.start();
    EXPECT_TRUE(started);
    bridge.emplace(std::move(*started));
  }
  ~LiveSession() {
    if (bridge) (void)bridge->stop();
  }
  BridgeFixture fixture;
  std::optional<RuntimeControlBridge> bridge;
};

TEST(BrowserOwnerTransport, FiniteSurfaceKeepsToItsPresentationAndSession) {
  LiveSession session;
  RecordingSurface host;
  auto transport = finite_surface(host.transport(), "p-1", session.bridge->inner());
  EXPECT_EQ(transport(surface_request(SurfaceOperation::attach)).error(), "browser_surface_operation_invalid");
  EXPECT_EQ(transport(surface_request(SurfaceOperation::update, "p-2")).error(), "browser_surface_owner_invalid");
  EXPECT_TRUE(transport(surface_request(SurfaceOperation::refresh)));
  EXPECT_EQ(host.sent.size(), 1u);

  // The session stops while a refresh is in flight: the host's answer is
  // not the caller's to trust.
  host.in_flight = [&] { session.bridge->inner()->stopping.store(true); };
  EXPECT_EQ(transport(surface_request(SurfaceOperation::refresh)).error(),
            "browser_owner_unavailable_dispatch_unknown");
  host.in_flight = nullptr;
  ASSERT_TRUE(session.bridge->stop());
  EXPECT_EQ(transport(surface_request(SurfaceOperation::update)).error(), "browser_owner_unavailable");
  // A detach still reaches the host, even once the session is gone.
  session.bridge.reset();
  EXPECT_TRUE(transport(surface_request(SurfaceOperation::detach)));
  EXPECT_EQ(host.sent.back().operation, SurfaceOperation::detach);
}

TEST(BrowserOwnerTransport, AdmittedTaskTransportRetiresAViewThatLostItsAdmission) {
  RecordingSurface host;
  bool admitted = true;
  auto transport = admitted_task_surface_transport([&] { return admitted; }, host.transport());
  EXPECT_TRUE(transport(surface_request(SurfaceOperation::ack)));

  host.in_flight = [&] { admitted = false; };
  EXPECT_EQ(transport(surface_request(SurfaceOperation::update, "p-1", 3)).error(),
            "browser_profile_admission_revoked_dispatch_unknown");
  ASSERT_EQ(host.sent.size(), 3u);
  const auto& detach = host.sent.back();
  EXPECT_EQ(detach.operation, SurfaceOperation::detach);
  EXPECT_EQ(detach.request_id, "task-view-retired-after-dispatch");
  EXPECT_EQ(detach.protocol, "kelto_browser_surface_v1");
  EXPECT_EQ(detach.presentation_id, "p-1");
  EXPECT_EQ(detach.generation, 7u);  // the generation the update's answer told

  host.in_flight = nullptr;
  EXPECT_EQ(transport(surface_request(SurfaceOperation::refresh)).error(), "browser_profile_admission_revoked");
  EXPECT_TRUE(transport(surface_request(SurfaceOperation::detach)));
}

TEST(BrowserOwnerTransport, TaskRouteNeedsTheSessionAndATaskView) {
  std::optional<SurfaceTransport> route;
  {
    LiveSession session;
    route = session.bridge->task_route_transport();
    // Without the browser task policy there is no task view to route to.
    EXPECT_EQ((*route)(surface_request(SurfaceOperation::update)).error(), "browser_task_revoked");
  }
  EXPECT_EQ((*route)(surface_request(SurfaceOperation::detach)).error(), "browser_task_revoked");
}

class FakeProfileHost final : public ProfileHostHandle {
 public:
  Result<bool> widget_host_is_current(std::uint64_t generation) override {
    if (failure) return fail(*failure);
    return generation == current_generation;
  }
  Result<SurfaceTransport> surface_transport(std::uint64_t) override { return surface.transport(); }
  Result<WidgetTransport> widget_transport() override { return fail("browser_owner_state_unavailable"); }

  std::uint64_t current_generation = 4;
  std::optional<std::string> failure;
  RecordingSurface surface;
};

json::Value widget_request(const WidgetHostOwner& owner, std::optional<json::Value> tenant = std::nullopt) {
  json::Value origin = json::Object{};
  origin.push("profileId", owner.profile_id);
  origin.push("profileAccountId", owner.profile_account_id);
  origin.push("tenantId", tenant ? *tenant : json::Value(owner.tenant_id));
  origin.push("workspaceId", owner.workspace_id);
  json::Value lease = json::Object{};
  lease.push("origin", std::move(origin));
  json::Value request = json::Object{};
  request.push("lease", std::move(lease));
  return request;
}

TEST(BrowserOwnerTransport, ConnectorWidgetRequests) {
  LiveSession session;
  const WidgetHostOwner owner{"profile", "account", "tenant", "workspace"};
  auto host = std::make_shared<FakeProfileHost>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  int sent = 0;
  std::function<void()> in_flight;
  auto transports = session.bridge->connector_widget_transport_owned(
      owner, host, 4, ended, [&](const json::Value&) -> Result<json::Value> {
        ++sent;
        if (in_flight) in_flight();
        return json::Value("answer");
      });
  auto& requests = transports.requests;
  auto answer = requests(widget_request(owner));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->as_string(), "answer");

  EXPECT_EQ(requests(widget_request(owner, json::Value(7))).error(), "connector_widget_owner_invalid");
  WidgetHostOwner stranger = owner;
  stranger.workspace_id = "other";
  EXPECT_EQ(requests(widget_request(stranger)).error(), "connector_widget_owner_invalid");
  EXPECT_EQ(requests(json::Object{}).error(), "connector_widget_owner_invalid");
  EXPECT_EQ(sent, 1);

  host->failure = "browser_runtime_unavailable";
  EXPECT_EQ(requests(widget_request(owner)).error(), "browser_runtime_unavailable");
  host->failure.reset();

  in_flight = [&] { host->current_generation = 5; };
  EXPECT_EQ(requests(widget_request(owner)).error(), "connector_widget_host_retired_dispatch_unknown");
  in_flight = nullptr;
  EXPECT_EQ(requests(widget_request(owner)).error(), "connector_widget_host_retired");
  host->current_generation = 4;

  in_flight = [&] { ended->store(true); };
  EXPECT_EQ(requests(widget_request(owner)).error(), "connector_widget_session_ended_dispatch_unknown");
  in_flight = nullptr;
  EXPECT_EQ(requests(widget_request(owner)).error(), "connector_widget_session_ended");
}

TEST(BrowserOwnerTransport, ConnectorWidgetSurfaces) {
  LiveSession session;
  auto host = std::make_shared<FakeProfileHost>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto transports = session.bridge->connector_widget_transport_owned(
      {"p", "a", "t", "w"}, host, 4, ended, [](const json::Value&) -> Result<json::Value> { return json::Value(); });
  auto& surfaces = transports.surfaces;
  EXPECT_EQ(surfaces("").error(), "connector_widget_surface_owner_invalid");
  EXPECT_EQ(surfaces(std::string(129, 'k')).error(), "connector_widget_surface_owner_invalid");
  EXPECT_TRUE(surfaces(std::string(128, 'k')));
  auto surface = surfaces("w-1");
  ASSERT_TRUE(surface);

  EXPECT_TRUE((*surface)(surface_request(SurfaceOperation::update, "w-1")));
  EXPECT_EQ((*surface)(surface_request(SurfaceOperation::detach, "w-1")).error(),
            "connector_widget_surface_operation_invalid");
  EXPECT_EQ((*surface)(surface_request(SurfaceOperation::attach, "w-1")).error(),
            "connector_widget_surface_operation_invalid");
  EXPECT_EQ((*surface)(surface_request(SurfaceOperation::ack, "w-2")).error(),
            "connector_widget_surface_owner_invalid");

  host->surface.in_flight = [&] { session.bridge->inner()->stopping.store(true); };
  EXPECT_EQ((*surface)(surface_request(SurfaceOperation::refresh, "w-1")).error(),
            "connector_widget_session_ended_dispatch_unknown");
  host->surface.in_flight = nullptr;
  EXPECT_EQ((*surface)(surface_request(SurfaceOperation::refresh, "w-1")).error(), "connector_widget_session_ended");
  EXPECT_EQ(surfaces("w-1").error(), "connector_widget_session_ended");
}

}  // namespace
}  // namespace kelto::runtime_control::testing
