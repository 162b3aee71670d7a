// A stand-in for the login manager on a private test bus: owns its bus name,
// answers the inhibitor call with the write end of a fresh pipe and reports
// on standard output, one line each, every call it got and every pipe whose
// last write end closed. With --refuse it answers every call with a denial.
//
//   inhibit_responder ADDRESS [--refuse]
//
// Lines: "ready", "inhibit WHAT|WHO|WHY|MODE", "closed N" (N counts from 1).

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='h' direction='out'/></method>"
    "</interface></node>";

bool refuse = false;
int closed_count = 0;

void say(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

gboolean on_read_end(gint fd, GIOCondition, gpointer) {
  char byte;
  if (::read(fd, &byte, 1) > 0) return G_SOURCE_CONTINUE;
  ::close(fd);
  char line[32];
  std::snprintf(line, sizeof line, "closed %d", ++closed_count);
  say(line);
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Inhibit") != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no");
    return;
  }
  const gchar* what = nullptr;
  const gchar* who = nullptr;
  const gchar* why = nullptr;
  const gchar* mode = nullptr;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  gchar* line = g_strdup_printf("inhibit %s|%s|%s|%s", what, who, why, mode);
  say(line);
  g_free(line);
  if (refuse) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "refused by the test");
    return;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
  ::close(ends[1]);  // the list holds its own copy until the reply is sent
  g_unix_fd_add(ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_read_end, nullptr);
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
  g_object_unref(fds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  refuse = argc > 2 && std::strcmp(argv[2], "--refuse") == 0;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      argv[1],
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "connect: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr,
                                        nullptr, &error) == 0) {
    std::fprintf(stderr, "register: %s\n", error->message);
    return 1;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (owned == nullptr) {
    std::fprintf(stderr, "name: %s\n", error->message);
    return 1;
  }
  g_variant_unref(owned);
  say("ready");
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}
