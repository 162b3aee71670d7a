#include "kelto_platform/power_logind.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <chrono>

namespace kelto::power {

namespace {

constexpr std::string_view kServiceUnavailable = "power_keep_awake_service_unavailable";
constexpr std::string_view kRefused = "power_keep_awake_os_refused";
// The owner holds its lock across this call: logind answers in milliseconds,
// and a bus that does not answer within this is taken as no service.
constexpr std::chrono::milliseconds kBusDeadline{3000};

class InhibitorLock final : public IdleSleepAssertion {
 public:
  explicit InhibitorLock(int fd) : fd_(fd) {}
  InhibitorLock(const InhibitorLock&) = delete;
  InhibitorLock& operator=(const InhibitorLock&) = delete;
  // logind ends the inhibitor when the last copy of its pipe end closes.
  ~InhibitorLock() override { ::close(fd_); }

 private:
  int fd_;
};

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

// Errors that say nobody (or not logind) is there, as opposed to logind
// saying no.
bool no_service(const GError* error) {
  if (error->domain == G_IO_ERROR) return true;
  if (error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      return true;
    default:
      return false;
  }
}

struct Connecting {
  GDBusConnection* connection = nullptr;
  GError* error = nullptr;
  bool done = false;
};

// Connects on a private main context so that the handshake, too, has a
// deadline: a bus socket that accepts and then says nothing must not hold
// the keep-awake owner.
Ref<GDBusConnection> connect(const std::string& address) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  Ref<GCancellable> cancel(g_cancellable_new());
  Connecting state;
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancel.get(),
      [](GObject*, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Connecting*>(data);
        s->connection = g_dbus_connection_new_for_address_finish(result, &s->error);
        s->done = true;
      },
      &state);
  auto deadline = std::chrono::steady_clock::now() + kBusDeadline;
  bool cancelled = false;
  while (!state.done) {
    if (!cancelled && std::chrono::steady_clock::now() >= deadline) {
      g_cancellable_cancel(cancel.get());
      cancelled = true;
    }
    // Wakes at least every 50 ms to look at the deadline.
    GSource* tick = g_timeout_source_new(50);
    g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (state.error != nullptr) g_error_free(state.error);
  return Ref<GDBusConnection>(state.connection);
}

}  // namespace

LogindPowerPlatform::LogindPowerPlatform(std::string bus_address) : bus_address_(std::move(bus_address)) {}

Result<std::unique_ptr<IdleSleepAssertion>> LogindPowerPlatform::prevent_idle_sleep(std::string_view name) {
  std::string address = bus_address_;
  if (address.empty()) {
    GError* raw = nullptr;
    gchar* system = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
    Error error(raw);
    if (system == nullptr) return fail(kServiceUnavailable);
    address = system;
    g_free(system);
  }
  auto connection = connect(address);
  if (!connection) return fail(kServiceUnavailable);

  std::string why(name);
  GUnixFDList* raw_fds = nullptr;
  GError* raw_error = nullptr;
  GVariant* raw_reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
      "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Kelto", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kBusDeadline.count()), nullptr, &raw_fds, nullptr,
      &raw_error);
  Error error(raw_error);
  Ref<GUnixFDList> fds(raw_fds);
  std::unique_ptr<GVariant, VariantUnref> reply(raw_reply);
  // The inhibitor lives in the descriptor, not in the connection.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return fail(no_service(error.get()) ? kServiceUnavailable : kRefused);
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) return fail(kRefused);
  GError* raw_get = nullptr;
  int fd = g_unix_fd_list_get(fds.get(), index, &raw_get);  // a close-on-exec duplicate
  Error get_error(raw_get);
  if (fd < 0) return fail(kRefused);
  return std::unique_ptr<IdleSleepAssertion>(new InhibitorLock(fd));
}

}  // namespace kelto::power
