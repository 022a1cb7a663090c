// The shell's window in this process, with a small page, so that the test can play the core's
// part: progress events emitted from another thread, and links the page follows.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "shell/context.hpp"
#include "shell/main_window.hpp"
#include "shell/page_scheme.hpp"
#include "shell/services.hpp"
#include "shell/window_events.hpp"
#include "support/fixtures.hpp"

namespace tessary::shell {
namespace {

using testing::TestApp;
using testing::wait_for;

// Echoes what it receives into the recent searches, where the test can read it.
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
    note("events:" + JSON.stringify(seen)).then(() => {
      document.getElementById("file").click();
      document.getElementById("web").click();
    });
  }
});
// A listener that was removed again gets nothing.
const stop = b.listen("download://progress", () => note("unlistened listener called"));
stop();
note("ready");
</script></body></html>)";

const PageAsset kPage[] = {{"/index.html", kIndex}};

struct Fixture {
  TestApp t;
  app::CommandTable commands{t.app};
  ShellServices services;
  WindowEvents events;
  PageAssets page{kPage};
  ShellContext context = build_context(page, {});
  ShellEnv env{context, commands, services, events, t.opener};

  std::vector<std::string> searches() {
    auto file = t.config_dir() / "settings.json";
    if (!std::filesystem::exists(file)) return {};
    auto parsed = jsonu::parse(testing::read_file(file));
    if (!parsed) return {};
    return parsed->value("recent_searches", std::vector<std::string>{});
  }
  bool searched(const std::string& text) {
    auto s = searches();
    return std::find(s.begin(), s.end(), text) != s.end();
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

TEST(ShellWindow, EventsFromAnotherThreadAndFollowedLinks) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X display (scripts/with-desktop)";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Fixture f;
  register_page_scheme(webkit_web_context_get_default(), f.page);

  GtkApplication* app =
      gtk_application_new("com.quorbit.tessary.windowtest", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer env) {
                     MainWindow* w = MainWindow::open(a, *static_cast<ShellEnv*>(env));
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
      if (!wait_for([&] { return f.t.opener.opened().size() >= 1; }, std::chrono::seconds(30)))
        failure = "no link was opened; searches: " + Json(f.searches()).dump();
    }
    quit_soon(G_APPLICATION(app));
  });
  g_application_run(G_APPLICATION(app), 0, nullptr);
  core.join();
  g_object_unref(app);
  ASSERT_EQ(failure, "");

  // In order, complete, with the payload intact; the removed listener saw nothing.
  Json expected = Json::array();
  for (int done = 1; done <= 3; ++done) expected.push_back({{"done", done}, {"album", tricky}});
  std::string echoed;
  for (const auto& s : f.searches())
    if (s.starts_with("events:")) echoed = s.substr(7);
  auto parsed = jsonu::parse(echoed);
  ASSERT_TRUE(parsed) << echoed;
  EXPECT_EQ(*parsed, expected);
  EXPECT_FALSE(f.searched("unlistened listener called"));

  // The web link went to the system's opener; the file link, followed first, went nowhere.
  EXPECT_EQ(f.t.opener.opened(),
            std::vector<std::string>{"https://www.flickr.com/photos/someone/"});
}

}  // namespace
}  // namespace tessary::shell
