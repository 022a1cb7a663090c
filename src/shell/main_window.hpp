#pragma once
// The main window: a GTK window holding the webview that shows the page, with the bridge between
// the page and the shell. Lives on the GTK main thread only.

#include <cstdint>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "platform/opener.hpp"
#include "shell/context.hpp"
#include "shell/services.hpp"

namespace tessary::shell {

class WindowEvents;

// What a window needs from the rest of the shell; outlives every window.
struct ShellEnv {
  const ShellContext& context;
  app::CommandTable& commands;
  const DesktopServices& services;
  WindowEvents& events;
  platform::Opener& opener;
  // Test builds started by WebKit's WebDriver: the view is created as one that automation drives.
  bool automated = false;
};

struct PointerPress {
  guint button;
  double x_root;
  double y_root;
  guint32 time;
};

class MainWindow {
 public:
  // Makes the view with the page's bridge and starts loading the page, before anything else of
  // the application is built, so that WebKit's processes start meanwhile. The caller holds the
  // returned reference until open() takes it.
  static WebKitWebView* start_page(bool automated);
  // Creates the window around a view from start_page() and shows it. The object belongs to the
  // GTK window and is deleted when the window is destroyed.
  static MainWindow* open(GtkApplication* app, ShellEnv& env, WebKitWebView* view);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  // The mouse button held down on the page, for a drag started by the page.
  const std::optional<PointerPress>& last_press() const { return last_press_; }

 private:
  MainWindow(GtkApplication* app, ShellEnv& env, WebKitWebView* view);
  ~MainWindow();

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);

  void dispatch(const std::string& text, Answer answer);

  ShellEnv& env_;
  // The shell services as this window serves them.
  WindowHost host_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<PointerPress> last_press_;
};

}  // namespace tessary::shell
