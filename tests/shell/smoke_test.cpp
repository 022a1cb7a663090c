// Starts the desktop application under the session's X display with a page that exercises the
// bridge, and watches it from outside: what the page reported through a real command (the recent
// searches in settings.json), what the system browser was handed, the window on the display, a
// screenshot, and the exit status after quit_app.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/fixtures.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using testing::read_file;
using testing::TempDir;
using testing::wait_for;
using testing::write_file;

// Runs a command line through the shell and answers its standard output.
std::string capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

Json recent_searches(const fs::path& settings) {
  if (!fs::exists(settings)) return Json::array();
  auto parsed = jsonu::parse(read_file(settings));
  if (!parsed || !parsed->contains("recent_searches")) return Json::array();
  return (*parsed)["recent_searches"];
}

// The findings the page stored as "smoke:" + JSON, when they are there.
std::optional<Json> findings(const fs::path& settings) {
  for (const auto& q : recent_searches(settings)) {
    std::string s = q.get<std::string>();
    if (s.starts_with("smoke:{")) {
      auto parsed = jsonu::parse(s.substr(6));
      if (parsed) return *parsed;
    }
  }
  return std::nullopt;
}

// A default web browser for the child's desktop session that only notes what it was asked to
// open, so that handing a link to the system browser can be seen.
fs::path install_recording_browser(const TempDir& dir) {
  fs::path opened = dir / "opened.txt";
  fs::path browser = dir / "browser.sh";
  write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  chmod(browser.c_str(), 0755);
  fs::create_directories(dir / "data/applications");
  write_file(dir / "data/applications/smoke-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Smoke Browser\nExec=" + browser.string() +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  fs::create_directories(dir / "config");
  write_file(dir / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/http=smoke-browser.desktop\n"
             "x-scheme-handler/https=smoke-browser.desktop\n");
  return opened;
}

TEST(DesktopSmoke, PageAnswersThroughTheBridgeAndQuitAppEndsWithZero) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X display (scripts/with-desktop)";
  TempDir dir;
  fs::path opened = install_recording_browser(dir);
  fs::path settings = dir / "config/com.quorbit.tessary/settings.json";
  fs::path log = dir / "app.log";

  ChildProcess app({TESSARY_SMOKE_BIN},
                   {{"XDG_CONFIG_HOME", (dir / "config").string()},
                    {"XDG_DATA_HOME", (dir / "data").string()},
                    {"XDG_CACHE_HOME", (dir / "cache").string()}},
                   log);
  const int pid = app.pid();

  // The page restarts the application once, then runs its checks and reports them.
  std::optional<Json> seen;
  bool reported =
      wait_for([&] { return (seen = findings(settings)).has_value(); }, std::chrono::seconds(90));
  ASSERT_TRUE(reported) << "no findings from the page; searches: " << recent_searches(settings)
                        << "\nlog:\n"
                        << read_file(log);
  const Json& r = *seen;
  EXPECT_EQ(r.value("bridge", ""), "object");
  EXPECT_EQ(r.value("restarted", false), true) << r;  // after process.restart, same process id
  EXPECT_FALSE(r.contains("restart")) << r;

  // An immediate command answered with its result; the file shows it really ran.
  EXPECT_EQ(r["immediate"]["ok"][0], "bridge-smoke") << r;
  // A task command answered from the runtime, its error string rejecting the promise.
  EXPECT_EQ(r["task"], Json({{"err", {{"message", "not logged in"}, {"code", "not_signed_in"}}}}))
      << r;
  // Refused calls reject with the shell's message and reach no command.
  EXPECT_EQ(r["unknown"], Json({{"err", "command no_such_command not found"}})) << r;
  EXPECT_TRUE(r["badArgs"]["err"].get<std::string>().starts_with(
      "invalid args `dir` for command `set_last_dir`"))
      << r;
  // The update check runs off the main thread and its answer comes back through the bridge; a
  // build without a release-signing key refuses to offer anything.
  if (std::string(build::kUpdatePubkey).empty()) {
    EXPECT_EQ(r["updater"],
              Json({{"err", "updates are off: no release-signing key is configured"}}))
        << r;
  }
  EXPECT_EQ(r["unknownShell"]["ok"], Json({{"err", "shell call nope not found"}})) << r;
  EXPECT_TRUE(
      r["malformed"]["ok"]["err"].get<std::string>().starts_with("malformed bridge message"))
      << r;
  EXPECT_EQ(r["frozen"], true) << r;
  EXPECT_EQ(r["events"], Json({1})) << r;
  // The followed link went to the system browser, and the window stayed on the page.
  EXPECT_EQ(r["location"], "tessary://app/index.html") << r;
  EXPECT_TRUE(wait_for([&] { return fs::exists(opened); }, std::chrono::seconds(10)));
  if (fs::exists(opened)) {
    EXPECT_EQ(read_file(opened), "http://127.0.0.1:59999/outside-page\n");
  }

  // The main window as the display sees it: its title, class, inner size and minimum size.
  std::string window_line;
  std::istringstream tree(capture("xwininfo -root -tree"));
  for (std::string line; std::getline(tree, line);) {
    // GTK also makes a small unmapped leader window of the same name and class.
    if (line.find("\"Tessary\": (\"tessary\" \"Tessary\")  1100x760+") != std::string::npos)
      window_line = line;
  }
  ASSERT_FALSE(window_line.empty()) << capture("xwininfo -root -tree");
  std::string id = text::trim(window_line.substr(0, window_line.find('"')));
  std::string hints = capture("xprop -id " + id + " WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 820 by 560"), std::string::npos) << hints;

  // A picture of the window once the page has painted: a blank window has one or two colours,
  // the page many more. The last picture is kept beside the test binary.
  fs::path shot = TESSARY_SMOKE_SCREENSHOT;
  std::string colours;
  bool painted = wait_for(
      [&] {
        fs::remove(shot);
        if (std::system(("import -window " + id + " '" + shot.string() + "'").c_str()) != 0)
          return false;
        colours = capture("identify -format %k '" + shot.string() + "'");
        return std::atoi(colours.c_str()) >= 16;
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(painted) << "colours in the window: " << colours;
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");

  // The test's go-ahead: the page polls for it and then calls quit_app.
  auto parsed = jsonu::parse(read_file(settings));
  ASSERT_TRUE(parsed);
  (*parsed)["recent_searches"].insert((*parsed)["recent_searches"].begin(), "smoke:quit");
  write_file(settings, parsed->dump(2));
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << read_file(log);
  EXPECT_EQ(app.pid(), pid);
}

// The real executable, where the shell cannot start: one line on standard error, status 101.
TEST(DesktopStartup, WithoutADisplayEndsWith101) {
  TempDir dir;
  fs::path log = dir / "app.log";
  ChildProcess app(
      {TESSARY_BIN},
      {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CONFIG_HOME", (dir / "config").string()}},
      log);
  EXPECT_EQ(app.wait(std::chrono::seconds(30)), 101);
  EXPECT_EQ(read_file(log), "error while running the application: cannot open display\n");
}

}  // namespace
}  // namespace tessary
