#include "shell/main_window.hpp"

#include <atomic>
#include <memory>
#include <string>

#include "bridge/bridge_protocol.hpp"
#include "bridge/bridge_script.hpp"
#include "shell/main_thread.hpp"
#include "shell/window_events.hpp"
#include "util/guard.hpp"

namespace tessary::shell {
namespace {

// Where one call's answer goes. Its references are released on the main thread, whichever
// thread drops the last copy of the answer.
struct ReplyTarget {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void release_on_main(ReplyTarget* target) {
  run_on_main([target] {
    webkit_script_message_reply_unref(target->reply);
    g_object_unref(target->context);
    delete target;
  });
}

// The answer handed to the core or a shell service for one call. Callable from any thread;
// the reply itself is sent on the main thread (at once when already there, as for immediate
// commands answering inside the dispatch).
Answer make_answer(WebKitScriptMessageReply* reply, JSCContext* context) {
  std::shared_ptr<ReplyTarget> target(
      new ReplyTarget{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))},
      release_on_main);
  auto sent = std::make_shared<std::atomic<bool>>(false);
  return [target, sent](Result<OrderedJson> answer) {
    if (sent->exchange(true)) return;
    run_on_main([target, text = bridge::encode_answer(answer)] {
      JSCValue* value = jsc_value_new_string(target->context, text.c_str());
      webkit_script_message_reply_return_value(target->reply, value);
      g_object_unref(value);
    });
  };
}

}  // namespace

MainWindow* MainWindow::open(GtkApplication* app, ShellEnv& env, WebKitWebView* view) {
  return new MainWindow(app, env, view);
}

WebKitWebView* MainWindow::start_page(bool automated) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Only the top frame of the application's own page gets the bridge.
  const gchar* allow[] = {"tessary://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge::bridge_script().data(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(bridge::kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation", automated ? TRUE : FALSE,
                                            nullptr));
  g_object_unref(content);  // the view holds it now
  g_object_ref_sink(view);  // held until a window takes it
  WebKitSettings* settings = webkit_web_view_get_settings(view);
#ifndef NDEBUG
  // Development builds: the inspector, and console messages on standard output.
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#else
  (void)settings;
#endif
  // The web and network processes start with this load. The messages and navigation requests
  // it leads to are delivered by the main loop, which runs only after the window (and with it
  // every handler) exists.
  webkit_web_view_load_uri(view, std::string(bridge::kStartUri).c_str());
  return view;
}

MainWindow::MainWindow(GtkApplication* app, ShellEnv& env, WebKitWebView* view)
    : env_(env), host_(*this, env.services), view_(view) {
  const WindowConfig& config = env.context.window;
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_role(window_, config.label.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, config.resizable ? TRUE : FALSE);

  const std::string handler(bridge::kMessageHandler);
  g_signal_connect(webkit_web_view_get_user_content_manager(view_),
                   ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_message), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_object_unref(view_);  // the window holds it now
  env.events.add(view_);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() = default;

void MainWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  self->env_.events.remove(self->view_);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(self->view_);
  g_signal_handlers_disconnect_by_data(content, self);
  g_signal_handlers_disconnect_by_data(self->view_, self);
  delete self;
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                                WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  Answer answer = make_answer(reply, jsc_value_get_context(value));
  // The bridge exists only in the top frame of the application's own page; a message from
  // anywhere else (a page that got into the view despite the navigation policy, a frame that
  // found the handler) is refused before anything is decoded.
  const gchar* page = webkit_web_view_get_uri(self->view_);
  if (page == nullptr || !bridge::is_app_uri(page)) {
    answer(err("refused: calls are accepted only from the application's own page"));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(err("malformed bridge message: expected a JSON text"));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  self->dispatch(message, std::move(answer));
  return TRUE;
}

// Main thread, inside the message signal. Immediate commands and most shell services answer
// inside the call; task commands answer later from the runtime, dialogs once they are answered. An
// exception becomes the call's error (code kInternal, one log line), never the application's end.
void MainWindow::dispatch(const std::string& text, Answer answer) {
  auto call = bridge::decode_call(text);
  if (!call) {
    answer(call.failure());
    return;
  }
  Status started;
  if (call->kind == bridge::CallKind::kCommand) {
    started = guarded("bridge", "command " + call->name,
                      [&] { return env_.commands.invoke(call->name, call->args, answer); });
  } else {
    // The shell calls the page may make: the services of the table, nothing else.
    const bridge::ShellServiceRow* service = bridge::find_shell_service(call->name);
    if (service == nullptr) {
      answer(err("shell call " + call->name + " not found"));
      return;
    }
    started = guarded("bridge", "shell call " + call->name, [&]() -> Status {
      service->handler(host_, call->args, answer);
      return {};
    });
  }
  if (!started) answer(started.failure());
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default handling
  }
  auto* self = static_cast<MainWindow*>(data);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw != nullptr ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;

  if (!new_window && bridge::is_app_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Nothing but the application's page ever loads here, and there is only one window. A link
  // the user follows (or a window the page opens) goes to the system browser instead; loads the
  // user did not ask for (frames, scripted redirects) are dropped.
  webkit_policy_decision_ignore(decision);
  const bool asked =
      new_window ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (asked && bridge::is_external_web_uri(uri)) (void)self->env_.opener.open(uri);
  return TRUE;
}

gboolean MainWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (event->type == GDK_BUTTON_PRESS)
    self->last_press_ = PointerPress{event->button, event->x_root, event->y_root, event->time};
  return FALSE;  // the page still gets the press
}

gboolean MainWindow::on_button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  if (self->last_press_ && self->last_press_->button == event->button) self->last_press_.reset();
  return FALSE;
}

}  // namespace tessary::shell
