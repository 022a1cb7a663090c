/*
 * Runs a notification service on a private D-Bus daemon and lets a test inspect and drive it.
 * Starting spawns the daemon, reads its address from a pipe and, when serving, connects, registers
 * the object, takes the bus name and only then starts the loop thread. Incoming calls reach the
 * handler on that thread, which stores them in a list guarded by a mutex; the test's thread reads
 * copies of the list. Signals go out directly from the test's thread over the same connection, so
 * sending them requires a server started with serving on.
 */
#include "support/notification_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <functional>

#include "support/fixtures.hpp"

namespace tessary::testing {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";

// The argument types of Notify, in this order, must agree with the format string that on_method
// unpacks, and the out types with the tuples it returns.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// Takes ownership of the error and frees it, so the text is copied out first and the caller must
// not use the pointer afterwards. A null error gives a generic text.
std::string message_of(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// Handles are filled in the order start() obtains them. Once this struct exists, context and loop
// are set, but a failed start can leave bus and node null and registration 0, which is why the
// destructor tests those three.
struct NotificationServer::Glib {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
};

namespace {

// Runs on the server's loop thread, one call at a time.
void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  // The user data given at registration: a heap-allocated function that stores the call and
  // answers its id.
  auto* record = static_cast<std::function<uint32_t(NotifyCall)>*>(data);
  if (g_strcmp0(method, "Notify") == 0) {
    NotifyCall call;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 expire = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The &s strings are borrowed from parameters and are copied into the call below. The two
    // iterators are newly allocated and must be freed here. The replaced id and the expiry are
    // unpacked but not recorded, so a replacing Notify still gets a new id.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &expire);
    call.app_name = app;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    const gchar* action = nullptr;
    while (g_variant_iter_next(actions, "&s", &action)) call.actions.emplace_back(action);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // Each step hands over a new reference to value, released at the end of the body; the key is
    // only borrowed. Hints of other types are skipped, while a byte 2 is stored as the text "2".
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        call.hints[key] = g_variant_get_string(value, nullptr);
      else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE))
        call.hints[key] = std::to_string(g_variant_get_byte(value));
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    const uint32_t id = (*record)(std::move(call));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (g_strcmp0(method, "GetCapabilities") == 0) {
    // The ^as format builds the array from a list ending in null, so the terminator must stay
    // last.
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (g_strcmp0(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "fake", "tessary tests", "1", "1.2"));
  } else {
    // CloseNotification ends here with an empty reply. It is not recorded and emits no
    // NotificationClosed; a test uses dismiss() for that signal.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// The property getter and setter are null because the introspection declares no properties.
const GDBusInterfaceVTable kVTable = {on_method, nullptr, nullptr, {}};

}  // namespace

bool NotificationServer::available() {
  gchar* found = g_find_program_in_path("dbus-daemon");
  g_free(found);
  return found != nullptr;
}

Result<std::unique_ptr<NotificationServer>> NotificationServer::start(bool serve) {
  std::unique_ptr<NotificationServer> server(new NotificationServer());
  // With --nofork the spawned pid is the daemon itself, so the destructor can signal and wait for
  // it. The address goes to descriptor 1, the pipe read below.
  const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
  GPid pid = 0;
  gint out = -1;
  GError* error = nullptr;
  if (!g_spawn_async_with_pipes(
          nullptr, const_cast<gchar**>(argv), nullptr,
          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
          nullptr, &pid, nullptr, &out, nullptr, &error))
    return err("dbus-daemon: " + message_of(error));
  // Stored before the next step that can fail, so an early return destroys the server and thereby
  // stops the daemon.
  server->daemon_ = pid;
  std::string line;
  // Read byte by byte up to the newline, because the daemon keeps its output open and waiting for
  // end of file would block. If it exits without printing, the line stays empty.
  char c = 0;
  while (read(out, &c, 1) == 1 && c != '\n') line += c;
  close(out);
  if (line.empty()) return err("dbus-daemon printed no address");
  server->address_ = line;
  // Without serving, glib_ stays null: calls() stays empty, and click() and dismiss() must not be
  // used.
  if (!serve) return server;

  server->glib_ = std::make_unique<Glib>();
  Glib& g = *server->glib_;
  // A context of its own keeps the dispatching apart from the process's default main context.
  g.context = g_main_context_new();
  g.loop = g_main_loop_new(g.context, FALSE);
  // The object's calls are dispatched to the context that is the thread's default when it is
  // registered: the loop thread's.
  g_main_context_push_thread_default(g.context);
  g.bus = g_dbus_connection_new_for_address_sync(
      server->address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (g.bus == nullptr) {
    // Every path out after the push has to pop, or the caller's thread would keep this context as
    // its default.
    g_main_context_pop_thread_default(g.context);
    return err("connecting to the private bus: " + message_of(error));
  }
  g.node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (g.node == nullptr) {
    g_main_context_pop_thread_default(g.context);
    return err("introspection: " + message_of(error));
  }
  // The raw server pointer stays valid after start() returns, since moving the unique_ptr does not
  // move the object. The function lives on the heap because GDBus keeps the pointer, and the
  // callback passed at registration deletes it.
  auto* record = new std::function<uint32_t(NotifyCall)>([s = server.get()](NotifyCall call) {
    std::lock_guard lock(s->mutex_);
    // Numbering and storing happen under one lock, so ids follow list order: the first call gets
    // 1, the second 2. The id is read back from the list because call has been moved from.
    call.id = s->next_id_++;
    s->calls_.push_back(std::move(call));
    return s->calls_.back().id;
  });
  g.registration = g_dbus_connection_register_object(
      g.bus, kPath, g.node->interfaces[0], &kVTable, record,
      [](gpointer data) { delete static_cast<std::function<uint32_t(NotifyCall)>*>(data); },
      &error);
  g_main_context_pop_thread_default(g.context);
  if (g.registration == 0) return err("registering the server: " + message_of(error));
  // The name is taken before start() returns, so a client started afterwards finds the service.
  // The synchronous call works without the loop running.
  GVariant* owned = g_dbus_connection_call_sync(
      g.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (owned == nullptr) return err("owning the name: " + message_of(error));
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  // Reply 1 means this connection is now the primary owner; with queueing refused, a name held by
  // another gives a different number.
  if (reply != 1) return err("the name is owned by another");
  // Started last, so the failure paths above have no thread to join. Method calls that arrive
  // earlier wait in the context.
  server->loop_thread_ = std::thread([loop = g.loop] { g_main_loop_run(loop); });
  return server;
}

NotificationServer::~NotificationServer() {
  if (glib_) {
    Glib& g = *glib_;
    // The loop is stopped and joined before its connection, loop and context are released, so no
    // handler is running while they go away. The thread is not joinable when start() failed.
    if (loop_thread_.joinable()) {
      g_main_loop_quit(g.loop);
      loop_thread_.join();
    }
    if (g.registration != 0) g_dbus_connection_unregister_object(g.bus, g.registration);
    if (g.bus != nullptr) {
      g_dbus_connection_close_sync(g.bus, nullptr, nullptr);
      g_object_unref(g.bus);
    }
    if (g.node != nullptr) g_dbus_node_info_unref(g.node);
    g_main_loop_unref(g.loop);
    g_main_context_unref(g.context);
  }
  // The default of -1 must not reach kill(), where it would address every process the user may
  // signal. Waiting after the signal keeps the ended daemon from lingering as a zombie.
  if (daemon_ > 0) {
    kill(daemon_, SIGTERM);
    int status = 0;
    waitpid(daemon_, &status, 0);
  }
}

std::vector<NotifyCall> NotificationServer::calls() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can go through it while the loop thread adds more.
  return calls_;
}

bool NotificationServer::wait_for_calls(size_t count, std::chrono::milliseconds limit) {
  // More calls than count also satisfy the wait. The lock is taken only inside calls(), which
  // leaves the loop thread free to record between checks.
  return wait_for([&] { return calls().size() >= count; }, limit);
}

void NotificationServer::click(uint32_t id) {
  // A null destination broadcasts the signal. The id is not compared with the recorded calls, so a
  // test can also click an unknown one.
  g_dbus_connection_emit_signal(glib_->bus, nullptr, kPath, kInterface, "ActionInvoked",
                                g_variant_new("(us)", id, "default"), nullptr);
  g_dbus_connection_flush_sync(glib_->bus, nullptr, nullptr);
}

bool NotificationServer::click_as_stranger(uint32_t id) {
  // A second connection gets its own unique bus name, so a receiver can tell this sender from the
  // owner of the service name.
  GDBusConnection* stranger = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (stranger == nullptr) return false;
  const bool sent =
      g_dbus_connection_emit_signal(stranger, nullptr, kPath, kInterface, "ActionInvoked",
                                    g_variant_new("(us)", id, "default"), nullptr);
  // The bus handles one connection's messages in order: once it has answered a call sent after
  // the signal, it has passed the signal on.
  GVariant* answer = g_dbus_connection_call_sync(
      stranger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
  g_dbus_connection_close_sync(stranger, nullptr, nullptr);
  g_object_unref(stranger);
  return sent && answer != nullptr;
}

void NotificationServer::dismiss(uint32_t id) {
  g_dbus_connection_emit_signal(glib_->bus, nullptr, kPath, kInterface, "NotificationClosed",
                                g_variant_new("(uu)", id, 2u), nullptr);
  g_dbus_connection_flush_sync(glib_->bus, nullptr, nullptr);
}

}  // namespace tessary::testing
