#include "platform/notifier_dbus.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>

#include "build_config.hpp"

namespace tessary::platform {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The action a click on the notice's body invokes.
constexpr const char* kDefaultAction = "default";
constexpr int kCallTimeoutMs = 10000;

std::string take_message(GError* error, const std::string& what) {
  std::string message = what + ": " + (error != nullptr ? error->message : "unknown error");
  if (error != nullptr) g_error_free(error);
  return message;
}

// What the signal handlers see. Everything runs on the calling thread: the signals are
// dispatched by the private main context that show() iterates.
struct Wait {
  GMainLoop* loop = nullptr;
  guint32 id = 0;  // the notice's id, once Notify answered
  // The unique name of the notification service, once Notify answered: anyone on the bus can
  // send a signal of that interface and path, and only the service's own are answers.
  std::string service = {};
  NoticeEnd end = NoticeEnd::kUnanswered;
};

void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
               const gchar* signal, GVariant* parameters, gpointer data) {
  auto* wait = static_cast<Wait*>(data);
  if (wait->service.empty() || g_strcmp0(sender, wait->service.c_str()) != 0) return;
  guint32 id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
    const gchar* action = nullptr;
    g_variant_get(parameters, "(u&s)", &id, &action);
    if (id != wait->id || g_strcmp0(action, kDefaultAction) != 0) return;
    wait->end = NoticeEnd::kClicked;
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
    guint32 reason = 0;
    g_variant_get(parameters, "(uu)", &id, &reason);
    // Some services send the click and then the close; the click counts.
    if (id != wait->id || wait->end == NoticeEnd::kClicked) return;
    wait->end = NoticeEnd::kDismissed;
  } else {
    return;
  }
  g_main_loop_quit(wait->loop);
}

void on_closed(GDBusConnection*, gboolean, GError*, gpointer data) {
  g_main_loop_quit(static_cast<Wait*>(data)->loop);
}

gboolean on_timeout(gpointer data) {
  g_main_loop_quit(static_cast<Wait*>(data)->loop);
  return G_SOURCE_REMOVE;
}

// The unique name that owns the notification service's name now, or "" when none does.
std::string service_owner(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kName), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
      nullptr, nullptr);
  if (answer == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(answer, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(answer);
  return out;
}

bool can_report_clicks(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kName, kPath, kInterface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
  if (answer == nullptr) return false;
  const gchar** caps = nullptr;
  g_variant_get(answer, "(^a&s)", &caps);
  bool actions = false;
  for (const gchar** c = caps; c != nullptr && *c != nullptr; ++c)
    actions = actions || g_strcmp0(*c, "actions") == 0;
  g_free(caps);
  g_variant_unref(answer);
  return actions;
}

struct ContextDeleter {
  void operator()(GMainContext* c) const { g_main_context_unref(c); }
};
struct ConnectionDeleter {
  void operator()(GDBusConnection* c) const {
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }
};
struct LoopDeleter {
  void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};

}  // namespace

Result<NoticeEnd> DbusNotifier::show(const Notice& notice, std::chrono::milliseconds wait_for) {
  // A context of this call's own, so that the signals reach this thread and nothing else runs
  // in the loop below.
  std::unique_ptr<GMainContext, ContextDeleter> context(g_main_context_new());
  g_main_context_push_thread_default(context.get());
  struct PopContext {
    GMainContext* c;
    ~PopContext() { g_main_context_pop_thread_default(c); }
  } pop{context.get()};

  GError* error = nullptr;
  std::string address = bus_address_;
  if (address.empty()) {
    gchar* session = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (session == nullptr) return err(take_message(error, "no session bus"));
    address = session;
    g_free(session);
  }
  // A connection of its own rather than the shared session bus: the keychain's library holds
  // that one, and closing ours when the wait ends must not close theirs.
  std::unique_ptr<GDBusConnection, ConnectionDeleter> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!bus) return err(take_message(error, "cannot reach the session bus"));
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  std::unique_ptr<GMainLoop, LoopDeleter> loop(g_main_loop_new(context.get(), FALSE));
  Wait wait{.loop = loop.get()};
  // Subscribed before the notice exists, so that an early click is not missed: the handler
  // runs only once the loop below turns, when the notice's id is known.
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus.get(), nullptr, kInterface, nullptr, kPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, &wait, nullptr);
  const gulong closed = g_signal_connect(bus.get(), "closed", G_CALLBACK(on_closed), &wait);
  struct Unsubscribe {
    GDBusConnection* bus;
    guint subscription;
    gulong closed;
    ~Unsubscribe() {
      g_signal_handler_disconnect(bus, closed);
      g_dbus_connection_signal_unsubscribe(bus, subscription);
    }
  } unsubscribe{bus.get(), subscription, closed};

  const bool clicks = can_report_clicks(bus.get());
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", kDefaultAction);
  g_variant_builder_add(&actions, "s", notice.action.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // The desktop entry lets the desktop show the application's name and icon with the notice.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(build::kAppId));
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  GVariant* answer = g_dbus_connection_call_sync(
      bus.get(), kName, kPath, kInterface, "Notify",
      g_variant_new("(susssasa{sv}i)", "Tessary", 0u, build::kAppId, notice.title.c_str(),
                    notice.body.c_str(), &actions, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (answer == nullptr) return err(take_message(error, "the desktop did not show the notice"));
  g_variant_get(answer, "(u)", &wait.id);
  g_variant_unref(answer);
  // Asked once the service is surely running (Notify may have started it); no signal is handled
  // before the loop below turns. A service whose name has no owner cannot be told from anyone.
  wait.service = service_owner(bus.get());
  if (!clicks || wait.service.empty()) return NoticeEnd::kUnanswered;

  GSource* timeout = g_timeout_source_new(static_cast<guint>(
      std::clamp<std::chrono::milliseconds::rep>(wait_for.count(), 0, G_MAXUINT)));
  g_source_set_callback(timeout, on_timeout, &wait, nullptr);
  g_source_attach(timeout, context.get());
  g_main_loop_run(loop.get());
  g_source_destroy(timeout);
  g_source_unref(timeout);
  return wait.end;
}

}  // namespace tessary::platform
