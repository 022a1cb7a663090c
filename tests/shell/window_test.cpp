// The shell's window in this process, with a small page, so that the test can play the core's
// part (progress events emitted from another thread, the opener for followed links) and the
// user's part in front of the dialogs.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "shell/context.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/services.hpp"
#include "shell/window_events.hpp"
#include "support/fixtures.hpp"
#include "support/throwing_commands.hpp"

namespace tessary::shell {
namespace {

using testing::TestApp;
using testing::wait_for;

// Reports what it receives into the recent searches, where the test can read it.
constexpr std::string_view kIndex = R"(<!doctype html><html><body>
<a id="file" href="file:///etc/passwd">file</a>
<a id="web" href="https://www.flickr.com/photos/someone/" target="_blank">web</a>
<script>
const b = window.__TESSARY__;
const note = (text) => b.invoke("add_recent_search", { query: text });
const seen = [];
b.listen("download://progress", (p) => {
  seen.push(p);
  if (seen.length === 3) {
    note("events:" + JSON.stringify(seen)).then(async () => {
      document.getElementById("file").click();
      document.getElementById("web").click();
      // The test answers each box in turn: confirm, cancel, close.
      const update = { title: "Update available", text: "Tessary 1.1 is available.",
                       okLabel: "Update now", cancelLabel: "Later" };
      const answers = [];
      answers.push(await b.shell.message(update));
      answers.push(await b.shell.message(update));
      answers.push(await b.shell.message({ text: "Update installed." }));
      const folder = await b.shell.pickFolder();
      await note("dialogs:" + JSON.stringify({ answers, folder }));
      await note("info:" + JSON.stringify(await b.shell.info()));
      // No button is held down, so there is nothing to drag; then the page closes its window.
      const drag = await b.shell.window.startDrag().then((ok) => ({ ok }), (err) => ({ err }));
      await note("drag:" + JSON.stringify(drag));
      // Commands that throw, inside the call and on the runtime: each rejects with its error.
      const thrown = [];
      for (const name of ["explode_now", "explode_later"])
        thrown.push(await b.invoke(name).then((ok) => ({ ok }), (err) => ({ err })));
      await note("thrown:" + JSON.stringify(thrown));
      b.shell.window.close();
    });
  }
});
// A listener that was removed again gets nothing.
const stop = b.listen("download://progress", () => note("unlistened listener called"));
stop();
note("ready");
</script></body></html>)";

const page::PageAsset kPage[] = {{"/index.html", kIndex}};

struct Fixture {
  TestApp t;
  std::vector<app::CommandRow> rows = testing::commands_with_throwing();
  app::CommandTable commands{t.app, rows};
  DesktopServices services{
      update::Updates(update::build_update_settings("http://127.0.0.1:9", false)), "", {}};
  WindowEvents events;
  page::PageAssets page{kPage};
  ShellContext context = build_context(page);
  ShellEnv env{context, commands, services, events, t.opener};

  std::vector<std::string> searches() {
    auto file = t.config_dir() / "settings.json";
    if (!std::filesystem::exists(file)) return {};
    auto parsed = jsonu::parse(testing::read_file(file));
    if (!parsed) return {};
    return parsed->value("recent_searches", std::vector<std::string>{});
  }
  // The text the page noted after `prefix`, or "".
  std::string noted(const std::string& prefix) {
    for (const auto& s : searches())
      if (s.starts_with(prefix)) return s.substr(prefix.size());
    return "";
  }
  bool searched(const std::string& text) {
    auto s = searches();
    return std::find(s.begin(), s.end(), text) != s.end();
  }
};

// Plays the user in front of the dialogs, on the main thread: the first message box is
// confirmed, the second cancelled, any later one closed; the folder chooser accepts `folder`.
struct DialogUser {
  std::string folder;
  std::set<GtkWidget*> seen;
  std::vector<std::pair<std::string, std::string>> labels;  // confirm, cancel ("" for none)

  static std::string label(GtkWidget* dialog, int response) {
    GtkWidget* b = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    return b != nullptr ? gtk_button_get_label(GTK_BUTTON(b)) : "";
  }
  static void click(GtkWidget* dialog, int response) {
    gtk_button_clicked(
        GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
  }

  static gboolean tick(gpointer data) {
    auto* user = static_cast<DialogUser*>(data);
    GList* windows = gtk_window_list_toplevels();
    for (GList* l = windows; l != nullptr; l = l->next) {
      auto* w = GTK_WIDGET(l->data);
      if (!gtk_widget_get_visible(w)) continue;
      if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
        // The chooser loads folders in the background: select, then accept once it shows.
        auto* chooser = GTK_FILE_CHOOSER(w);
        if (user->seen.insert(w).second)
          gtk_file_chooser_select_filename(chooser, user->folder.c_str());
        gchar* selected = gtk_file_chooser_get_filename(chooser);
        if (selected != nullptr && user->folder == selected)
          gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
        g_free(selected);
      } else if (GTK_IS_MESSAGE_DIALOG(w) && user->seen.insert(w).second) {
        user->labels.emplace_back(label(w, GTK_RESPONSE_OK), label(w, GTK_RESPONSE_CANCEL));
        if (user->labels.size() == 1)
          click(w, GTK_RESPONSE_OK);
        else if (user->labels.size() == 2)
          click(w, GTK_RESPONSE_CANCEL);
        else
          gtk_window_close(GTK_WINDOW(w));
      }
    }
    g_list_free(windows);
    return G_SOURCE_CONTINUE;
  }
};

void quit_soon(GApplication* app) {
  g_idle_add(
      [](gpointer a) -> gboolean {
        g_application_quit(G_APPLICATION(a));
        return G_SOURCE_REMOVE;
      },
      app);
}

TEST(ShellWindow, EventsLinksDialogsAndWindowControls) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X display (scripts/with-desktop)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Fixture f;
  register_page_scheme(webkit_web_context_get_default(), f.page);

  GtkApplication* app =
      gtk_application_new("com.quorbit.tessary.windowtest", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer env) {
                     MainWindow* w = MainWindow::open(a, *static_cast<ShellEnv*>(env),
                                                      MainWindow::start_page(false));
                     // The page's scripted clicks stand in for the user's; without this WebKit's
                     // pop-up blocker stops a target=_blank link that no user clicked.
                     webkit_settings_set_javascript_can_open_windows_automatically(
                         webkit_web_view_get_settings(w->view()), TRUE);
                   }),
                   &f.env);

  // Plays the core: waits for the page, then emits from this thread as a backup run would.
  const std::string tricky = "</script>\"'\\\u2028 アルバム";
  std::string failure;
  std::thread core([&] {
    if (!wait_for([&] { return f.searched("ready"); }, std::chrono::seconds(60))) {
      failure = "the page never became ready";
    } else {
      for (int done = 1; done <= 3; ++done)
        f.events.emit("download://progress", OrderedJson{{"done", done}, {"album", tricky}});
      if (!wait_for([&] { return !f.noted("dialogs:").empty(); }, std::chrono::seconds(60)))
        failure = "the page did not get through; searches: " + Json(f.searches()).dump();
    }
    if (!failure.empty()) quit_soon(G_APPLICATION(app));
  });
  // Normally the page ends the run by closing its window; this only stops a stuck run.
  struct Watchdog {
    GApplication* app;
    bool fired = false;
  } stuck{G_APPLICATION(app)};
  guint watchdog = g_timeout_add_seconds(
      120,
      +[](gpointer data) -> gboolean {
        auto* w = static_cast<Watchdog*>(data);
        w->fired = true;
        g_application_quit(w->app);
        return G_SOURCE_REMOVE;
      },
      &stuck);
  DialogUser user{(f.t.dir / "chosen").string(), {}, {}};
  std::filesystem::create_directories(user.folder);
  guint ticker = g_timeout_add(50, DialogUser::tick, &user);
  g_application_run(G_APPLICATION(app), 0, nullptr);
  g_source_remove(ticker);
  if (!stuck.fired) g_source_remove(watchdog);
  core.join();
  g_object_unref(app);
  ASSERT_EQ(failure, "");
  ASSERT_FALSE(stuck.fired) << "the page did not close its window; searches: "
                            << Json(f.searches()).dump();

  // In order, complete, with the payload intact; the removed listener saw nothing.
  Json expected = Json::array();
  for (int done = 1; done <= 3; ++done) expected.push_back({{"done", done}, {"album", tricky}});
  auto events = jsonu::parse(f.noted("events:"));
  ASSERT_TRUE(events) << f.noted("events:");
  EXPECT_EQ(*events, expected);
  EXPECT_FALSE(f.searched("unlistened listener called"));

  // The web link went to the system's opener; the file link, followed first, went nowhere.
  EXPECT_EQ(f.t.opener.opened(),
            std::vector<std::string>{"https://www.flickr.com/photos/someone/"});

  // Message boxes carry the page's labels (the last one only the default confirm button) and
  // confirm only through the confirm button; the chooser answers the chosen folder.
  using Labels = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(user.labels, (Labels{{"Update now", "Later"}, {"Update now", "Later"}, {"OK", ""}}));
  auto dialogs = jsonu::parse(f.noted("dialogs:"));
  ASSERT_TRUE(dialogs) << f.noted("dialogs:");
  EXPECT_EQ((*dialogs)["answers"], Json({true, false, false}));
  EXPECT_EQ((*dialogs)["folder"], user.folder);

  EXPECT_EQ(f.noted("drag:"), R"({"err":"no pointer press to drag from"})");
  EXPECT_EQ(f.noted("thrown:"),
            R"([{"err":{"message":"internal error: boom now","code":"internal"}},)"
            R"({"err":{"message":"internal error: boom later","code":"internal"}}])");
  auto info = jsonu::parse(f.noted("info:"));
  ASSERT_TRUE(info) << f.noted("info:");
  EXPECT_EQ((*info)["os"], "linux");
  EXPECT_EQ((*info)["systemTitleBar"], true);
  EXPECT_TRUE((*info).contains("fileManager"));
}

}  // namespace
}  // namespace tessary::shell
