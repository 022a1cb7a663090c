#include "shell/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "build_config.hpp"
#include "host/process.hpp"
#include "platform/paths.hpp"
#include "platform/programs.hpp"
#include "shell/context.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/services.hpp"
#include "shell/window_events.hpp"
#include "update/updates.hpp"

namespace tessary::shell {
namespace {

constexpr int kStartupFailure = 101;

int fail(const std::string& message) {
  std::cerr << message << "\n";
  return kStartupFailure;
}

struct Activation {
  ShellEnv* env;
  WebKitWebView* view;  // from MainWindow::start_page, taken by the window
};

void on_activate(GtkApplication* app, gpointer data) {
  // One window only: a second activation (not possible without uniqueness, but harmless) just
  // presents the existing one.
  if (GList* windows = gtk_application_get_windows(app)) {
    gtk_window_present(GTK_WINDOW(windows->data));
    return;
  }
  auto* activation = static_cast<Activation*>(data);
  if (activation->view == nullptr) return;
  MainWindow::open(app, *activation->env, std::exchange(activation->view, nullptr));
}

// Test builds: the automation session asks for a browsing context; it gets the application's one
// window, whose view was created as automation-controlled. Main thread.
WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  GList* windows = gtk_application_get_windows(static_cast<GtkApplication*>(data));
  if (windows == nullptr) return nullptr;
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(windows->data));
  return child != nullptr && WEBKIT_IS_WEB_VIEW(child) ? WEBKIT_WEB_VIEW(child) : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Tessary");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

}  // namespace

int run(const RunOptions& options) {
  // The web process rasterises the page on the CPU. The page is a few panes and a grid that keeps
  // only its visible tiles, which the CPU paints smoothly; the GPU rasteriser first compiles its
  // shaders, and where the only renderer is a software one that is most of the start-up's work.
  // Set before any thread or web process starts; a value the person set is kept, and programs
  // the application starts (a browser among them) do not inherit it.
  platform::set_own_environment("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  // A build whose page lacks its entry document could show nothing.
  const page::PageAssets& page = page::embedded_page();
  if (page.find("/index.html") == nullptr) return fail("the embedded page has no /index.html");
  ShellContext context = build_context(page);

  // The shell takes the main thread. No command-line options are read: GTK sees none.
  g_set_prgname("tessary");
  g_set_application_name("Tessary");
  if (!gtk_init_check(nullptr, nullptr))
    return fail("error while running the application: cannot open display");
  gtk_window_set_default_icon_name(build::kAppId);
  WebKitWebContext* web = webkit_web_context_get_default();
  register_page_scheme(web, *context.page);
  if (options.automated) webkit_web_context_set_automation_allowed(web, TRUE);
  // WebKit's processes start now and load the page while the core below is built, which takes
  // most of the wait for the first screen off the start-up's one thread.
  WebKitWebView* view = MainWindow::start_page(options.automated);

  auto relay = host::relay_settings(options);
  if (!relay) return fail(relay.error());
  host::Process process(options, std::move(relay).value());
  WindowEvents events;
  GtkApplication* gtk_app = nullptr;
  // quit_app runs inside the dispatch on the main thread; the loop stops once the answer has
  // been queued, and run() then ends the process with status 0.
  auto built = host::wire_app(options, process, platform::ConfigDir(platform::default_config_dir()),
                              *process.opener, events, [&gtk_app] {
                                g_idle_add(
                                    [](gpointer a) -> gboolean {
                                      g_application_quit(G_APPLICATION(a));
                                      return G_SOURCE_REMOVE;
                                    },
                                    gtk_app);
                              });
  if (!built) return fail(built.error());
  app::App& app = *built;

  // What the shell services share across windows: the update service with this build's settings
  // and what a restart executes.
  update::UpdateSettings updates = update::build_update_settings(options.update_url, true);
  updates.current_version = options.version;
  if (options.update_pubkey) updates.public_key = *options.update_pubkey;
  auto executable = platform::executable_path();
  DesktopServices services{update::Updates(std::move(updates)),
                           executable ? executable->string() : std::string(), options.args};

  app::CommandTable commands(app);

  ShellEnv env{context, commands, services, events, *process.opener, options.automated};
  Activation activation{&env, view};
  gtk_app = gtk_application_new(build::kAppId, G_APPLICATION_NON_UNIQUE);
  if (options.automated)
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), gtk_app);
  g_signal_connect(gtk_app, "activate", G_CALLBACK(on_activate), &activation);
  int status = g_application_run(G_APPLICATION(gtk_app), 0, nullptr);
  if (status != 0) return fail("error while running the application");

  // Ending: tasks still running (a backup) are abandoned, not waited for; their pending job
  // stays on disk. Every file is written when it changes, so nothing needs saving here.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tessary::shell
