// tessary-headless as automation sees it: a child process on loopback, driven over HTTP.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bridge/platform_info.hpp"
#include "headless/scripted_shell.hpp"
#include "headless/server.hpp"
#include "support/fixtures.hpp"
#include "support/throwing_commands.hpp"
#include "update/updates.hpp"
#include "util/json.hpp"

using namespace tessary;
using tessary::testing::ChildProcess;
using tessary::testing::read_file;
using tessary::testing::TempDir;

namespace {

struct Headless {
  explicit Headless(const TempDir& dir, std::vector<std::string> extra = {},
                    std::map<std::string, std::string> env = {})
      : process(args(dir, std::move(extra)), std::move(env)) {
    const std::string& line = process.first_line();
    auto q = line.find("/?token=");
    if (q == std::string::npos) return;
    base = line.substr(0, q);
    token = line.substr(q + 8);
    // Searching from the end finds the colon before the port and not the one after http.
    auto colon = base.rfind(':');
    port = std::stoi(base.substr(colon + 1));
  }
  // The service address is on loopback, so commands run here cannot reach a real service through
  // it. A test's extra options come after the common ones.
  static std::vector<std::string> args(const TempDir& dir, std::vector<std::string> extra) {
    std::vector<std::string> a = {
        TESSARY_HEADLESS_BIN,  "--config-dir",       (dir.path() / "config").string(),
        "--service-url",       "http://127.0.0.1:9", "--site-url",
        "https://site.example"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Each call opens its own client. The Result is empty when no HTTP answer arrived, for instance
  // because the child has exited, so it has to be tested before it is dereferenced. With auth
  // false the header is left out altogether.
  httplib::Result post(const std::string& name, const std::string& body, bool auth = true) {
    httplib::Client c("127.0.0.1", port);
    httplib::Headers h;
    if (auth) h.emplace("Authorization", "Bearer " + token);
    return c.Post(("/invoke/" + name).c_str(), h, body, "application/json");
  }
  ChildProcess process;
  std::string base, token;
  int port = 0;
};

TEST(Headless, PrintsOneLoopbackAddressWithAToken) {
  TempDir dir;
  Headless h(dir);
  EXPECT_EQ(h.base.rfind("http://127.0.0.1:", 0), 0u) << h.process.first_line();
  EXPECT_EQ(h.token.size(), 64u);
  // Both processes run at once on the same config directory, so a token stored there and reused
  // would make the two equal.
  Headless other(dir);
  EXPECT_NE(h.token, other.token);
}

TEST(Headless, RefusesRequestsWithoutTheToken) {
  TempDir dir;
  Headless h(dir);
  auto r = h.post("set_last_dir", R"({"dir":"/x"})", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  httplib::Client c("127.0.0.1", h.port);
  // This token has the right length and form but the wrong value, so a check of its shape alone
  // would let it through.
  r = c.Post("/invoke/set_last_dir", {{"Authorization", "Bearer " + std::string(64, '0')}},
             R"({"dir":"/x"})", "application/json");
  EXPECT_EQ(r->status, 401);
  r = c.Get(("/events?token=wrong"));
  EXPECT_EQ(r->status, 401);
  // The 401 answers alone would not prove that the command did not run; the missing settings file
  // does. The accepted request below then creates it, which shows that its absence means
  // something.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / "settings.json"));
  // The query parameter works as well as the header.
  r = c.Post(("/invoke/set_last_dir?token=" + h.token).c_str(), R"({"dir":"/x"})",
             "application/json");
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / "settings.json"));
}

TEST(Headless, AnswersOkErrAndRejected) {
  TempDir dir;
  Headless h(dir);
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  };
  // The three kinds of outcome differ in status: a result and a command's own error both come with
  // 200, while a call the table refuses gets 400 and "rejected". An empty body counts as no
  // arguments. The page 4294967296 is 2^32, one more than an unsigned 32-bit number holds, and
  // must be refused rather than wrapped round to 0.
  const std::vector<Case> cases = {
      {"add_recent_search", R"({"query":" a "})", 200, R"({"ok":["a"]})"},
      {"get_last_dir", "", 200, R"({"ok":null})"},
      {"open_legal", R"({"page":"Terms"})", 200, R"({"err":"unknown page"})"},
      {"list_albums", "{}", 200, R"({"err":"not logged in","code":"not_signed_in"})"},
      {"no_such_command", "{}", 400, ""},
      // Names of any spelling reach the table and get its refusal, not a bare 404.
      {"get-last-dir", "", 400, ""},
      {"list%20albums", "{}", 400, ""},
      {"a%2Fb", "{}", 400, ""},
      {"get_last_dir", "[1]", 400, ""},
      {"get_last_dir", "not json", 400, ""},
      {"search_photos", R"({"query":"x","page":4294967296})", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = h.post(c.name, c.body);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(r->body, c.answer) << c.name;
    } else {
      // With exceptions turned off, a body that is not JSON parses to a discarded value, which is
      // not an object. The check then fails with the body in its message instead of throwing.
      auto j = Json::parse(r->body, nullptr, false);
      EXPECT_TRUE(j.is_object() && j.contains("rejected")) << c.name << ": " << r->body;
    }
  }
}

TEST(Headless, ServesThePageBehindTheTokenOrItsCookie) {
  TempDir dir;
  Headless h(dir);
  httplib::Client c("127.0.0.1", h.port);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  // A refused request must not be handed the cookie, since its value is the token.
  EXPECT_EQ(r->get_header_value("Set-Cookie"), "");

  // Opened as the printed address: index.html, and the token as a cookie for the page's files.
  r = c.Get(("/?token=" + h.token).c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(r->body.find("<html"), std::string::npos);
  const std::string cookie = r->get_header_value("Set-Cookie");
  const std::string pair = "tessary-headless-" + std::to_string(h.port) + "=" + h.token;
  EXPECT_EQ(cookie.rfind(pair + ";", 0), 0u) << cookie;
  // HttpOnly keeps the cookie, and with it the token, out of reach of scripts in the page.
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;

  // Another cookie stands before the right one, so the server has to pick its own out of the
  // header and cannot compare the header as a whole.
  const httplib::Headers with_cookie{{"Cookie", "other=1; " + pair}};
  r = c.Get("/mark.svg", with_cookie);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/svg+xml");
  // Paths that are not files of the page answer index.html, as the window's scheme does.
  r = c.Get("/albums/72157", with_cookie);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("<html"), std::string::npos);

  // The cookie admits the page's files and nothing else; a cookie with another value nothing.
  r = c.Post("/invoke/get_last_dir", with_cookie, "{}", "application/json");
  // A browser attaches cookies by itself, even to requests that another page set off. Commands
  // therefore need the token given explicitly.
  EXPECT_EQ(r->status, 401);
  r = c.Post("/shell/platform.info", with_cookie, "{}", "application/json");
  EXPECT_EQ(r->status, 401);
  r = c.Get("/test/calls", with_cookie);
  EXPECT_EQ(r->status, 401);
  r = c.Get("/mark.svg", {{"Cookie", "tessary-headless-" + std::to_string(h.port) + "=" +
                                         std::string(64, '0')}});
  EXPECT_EQ(r->status, 401);
}

TEST(Headless, ShellServicesAnswerWhatTheTestQueuedAndRecordEveryCall) {
  TempDir dir;
  // The opener does nothing and succeeds, so opening a link in this test starts no real browser.
  auto script = dir.path() / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Headless h(dir, {"--open-with", script.string()});
  httplib::Client c("127.0.0.1", h.port);
  const httplib::Headers auth{{"Authorization", "Bearer " + h.token}};
  // Status and body are joined into one string, so a single comparison covers both and a lost
  // connection shows up as text.
  auto shell = [&](const std::string& name, const std::string& body) {
    auto r = c.Post(("/shell/" + name).c_str(), auth, body, "application/json");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  auto answers = [&](const std::string& body) {
    auto r = c.Post("/test/answers", auth, body, "application/json");
    return r ? r->status : 0;
  };

  // Nothing queued: the dialogs say so rather than invent an answer.
  EXPECT_EQ(shell("dialog.message", R"({"text":"a"})"),
            R"(200 {"err":"no answer queued for the message box"})");
  EXPECT_EQ(shell("dialog.pickFolder", "{}"),
            R"(200 {"err":"no answer queued for the folder picker"})");

  // A body with one bad member changes nothing.
  EXPECT_EQ(answers(R"({"messages":[true],"folders":[3]})"), 400);
  EXPECT_EQ(answers(R"({"info":{"os":1}})"), 400);
  EXPECT_EQ(answers(R"({"messages":[true],"restartError":false})"), 400);
  // Two of the refused bodies held a valid messages entry beside the bad member. Had either been
  // queued, this call would answer true.
  EXPECT_EQ(shell("dialog.message", R"({"text":"a"})"),
            R"(200 {"err":"no answer queued for the message box"})");

  // Answers are used up in the order given: the first message box gets true and the second false,
  // the first folder picker gets the path and the second null.
  EXPECT_EQ(answers(R"({"messages":[true,false],"folders":["/srv/photos",null]})"), 200);
  EXPECT_EQ(answers(R"({"info":{"os":"windows","systemTitleBar":false,"fileManager":"Files"}})"),
            200);
  struct Case {
    std::string name, body, answer;
  } cases[] = {
      {"dialog.message", R"({"title":"T","text":"x","okLabel":"Go","cancelLabel":"No"})",
       R"(200 {"ok":true})"},
      // Arguments are checked as the window checks them, before an answer is used.
      {"dialog.message", R"({"kind":"loud","text":"x"})",
       R"(200 {"err":"invalid args `kind` for command `dialog.message`: expected \"info\", \"warning\" or \"error\", got \"loud\""})"},
      {"dialog.message", R"({"text":"y"})", R"(200 {"ok":false})"},
      {"dialog.pickFolder", R"({"title":"Where"})", R"(200 {"ok":"/srv/photos"})"},
      {"dialog.pickFolder", "", R"(200 {"ok":null})"},
      {"platform.info", "",
       R"(200 {"ok":{"os":"windows","systemTitleBar":false,"fileManager":"Files"}})"},
      {"process.restart", "", R"(200 {"ok":null})"},
      {"window.close", "", R"(200 {"ok":null})"},
      // Test builds carry no release-signing key: the update service refuses before any request.
      {"updater.check", "",
       R"(200 {"err":"updates are off: no release-signing key is configured"})"},
      {"updater.install", "",
       R"(200 {"err":"updates are off: no release-signing key is configured"})"},
      {"window.explode", "", R"(400 {"rejected":"shell call window.explode not found"})"},
      {"process.restart", "[]", R"(400 {"rejected":"the body must be a JSON object"})"},
  };
  // The order of the cases matters because they draw on the same queues. The message with the bad
  // kind is refused without using an answer, so the one after it still gets the queued false.
  for (const auto& k : cases) EXPECT_EQ(shell(k.name, k.body), k.answer) << k.name << k.body;

  ASSERT_EQ(h.post("open_legal", R"({"page":"terms"})")->body, R"({"ok":null})");
  auto r = c.Get("/test/calls", auth);
  ASSERT_TRUE(r);
  Json record = Json::parse(r->body);
  EXPECT_EQ(record["opened"], Json::parse(R"(["https://site.example/terms/"])"));
  std::vector<std::string> names;
  // The 13 expected names are the three dialog calls made before the table of cases and ten from
  // the table. Its last two cases leave no entry: one has an unknown name, the other a body that
  // is not an object.
  for (const auto& call : record["calls"]) names.push_back(call["name"]);
  // Every call the shell knows is recorded, answered or not; unknown names are not.
  EXPECT_EQ(names.size(), 13u);
  // Index 3 is the first case of the table, as three calls came before it. The arguments are
  // recorded as they were sent.
  EXPECT_EQ(record["calls"][3]["args"],
            Json::parse(R"({"title":"T","text":"x","okLabel":"Go","cancelLabel":"No"})"));

  // Deleting empties the list of opened addresses along with the list of calls, so a test can
  // start a new record without restarting the process.
  ASSERT_EQ(c.Delete("/test/calls", auth)->status, 200);
  EXPECT_EQ(Json::parse(c.Get("/test/calls", auth)->body),
            Json::parse(R"({"calls":[],"opened":[]})"));

  // A restart can be made to fail, until the test clears it.
  EXPECT_EQ(answers(R"({"restartError":"cannot start"})"), 200);
  EXPECT_EQ(shell("process.restart", ""), R"(200 {"err":"cannot start"})");
  EXPECT_EQ(answers(R"({"restartError":null})"), 200);
  EXPECT_EQ(shell("process.restart", ""), R"(200 {"ok":null})");
}

// The server in this process, over a table with commands that throw: each answers the internal
// error as its {"err"}, and the server goes on serving.
TEST(Headless, CommandThatThrowsAnswersAnInternalError) {
  // The server works on the table, events, shell and page declared before it, so they are
  // destroyed after it. The token is passed to the constructor here, with no printed address to
  // read it from.
  tessary::testing::TestApp t;
  const auto rows = tessary::testing::commands_with_throwing();
  app::CommandTable table(t.app, rows);
  headless::EventHub events;
  headless::ScriptedShell shell(bridge::this_platform(),
                                update::build_update_settings("http://127.0.0.1:9", false));
  const page::PageAsset files[] = {{"/index.html", "<html></html>"}};
  const page::PageAssets page(files);
  headless::Server server(table, events, shell, page, "t0ken");
  // Port 0 lets the system pick a free one. Binding before the thread starts makes the number
  // known to the client below.
  auto port = server.bind(0);
  ASSERT_TRUE(port) << port.error();
  std::thread serving([&] { server.run(); });

  httplib::Client c("127.0.0.1", *port);
  const httplib::Headers auth{{"Authorization", "Bearer t0ken"}};
  auto post = [&](const std::string& name) {
    auto r = c.Post(("/invoke/" + name).c_str(), auth, "{}", "application/json");
    return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
  };
  // The exception's text follows a fixed prefix, and the status stays 200 as for other command
  // errors.
  EXPECT_EQ(post("explode_now"), R"(200 {"err":"internal error: boom now","code":"internal"})");
  EXPECT_EQ(post("explode_later"), R"(200 {"err":"internal error: boom later","code":"internal"})");
  // An ordinary command still answers after both failures. An exception that escaped the serving
  // thread would end the whole test program through std::terminate.
  EXPECT_EQ(post("get_last_dir"), R"(200 {"ok":null})");

  // The stop has to come first, because join waits for run to return. The join has to come before
  // the end of the scope: the thread uses the server by reference, and destroying a thread that is
  // still joinable ends the program.
  server.stop();
  serving.join();
}

TEST(Headless, PlatformInfoNamesTheSystemsProgramForFolders) {
  // A desktop whose only application is the default for folders, and one with none.
  TempDir dir;
  const auto share = dir.path() / "share";
  const auto config = dir.path() / "xdg-config";
  std::filesystem::create_directories(share / "applications");
  std::filesystem::create_directories(config);
  std::ofstream(share / "applications" / "viewer.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folder Viewer\nExec=/bin/true %u\n"
         "MimeType=inode/directory;\n";
  // The default is named in the config directory, which both runs share, while the entry it refers
  // to exists only under share. The second run therefore has a default that leads nowhere and must
  // answer null.
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\ninode/directory=viewer.desktop\n";
  // Starts a new child for each call, since the environment is fixed when a process starts. Both
  // the home and the system-wide variables are redirected, which keeps the programs installed on
  // the machine out of the answer.
  auto info = [&](const std::filesystem::path& data_dir) {
    Headless h(dir, {},
               {{"XDG_DATA_HOME", data_dir.string()},
                {"XDG_DATA_DIRS", data_dir.string()},
                {"XDG_CONFIG_HOME", config.string()},
                {"XDG_CONFIG_DIRS", config.string()}});
    httplib::Client c("127.0.0.1", h.port);
    auto r = c.Post("/shell/platform.info", {{"Authorization", "Bearer " + h.token}}, "",
                    "application/json");
    return r ? r->body : std::string("no answer");
  };
  EXPECT_EQ(info(share),
            R"({"ok":{"os":"linux","systemTitleBar":true,"fileManager":"Folder Viewer"}})");
  // This directory is never created, so a missing data directory has to count as one without
  // applications.
  EXPECT_EQ(info(dir.path() / "empty"),
            R"({"ok":{"os":"linux","systemTitleBar":true,"fileManager":null}})");
}

TEST(Headless, EventStreamIsServerSentEvents) {
  TempDir dir;
  Headless h(dir);
  httplib::Client c("127.0.0.1", h.port);
  // An event stream stays open with nothing to send, so the short timeout keeps a silent server
  // from holding up the test.
  c.set_read_timeout(1, 0);
  std::string content_type;
  // Returning false from the header handler makes the client give up the request. The result then
  // reports a cancelled request, and what the test needs is the header value captured on the way.
  auto r = c.Get(("/events?token=" + h.token).c_str(),
                 [&](const httplib::Response& res) {
                   content_type = res.get_header_value("Content-Type");
                   return false;  // headers are enough here
                 },
                 [](const char*, size_t) { return true; });
  EXPECT_EQ(content_type.rfind("text/event-stream", 0), 0u) << content_type;
}

TEST(Headless, QuitAppAndSigtermEndWithStatusZero) {
  TempDir dir;
  {
    Headless h(dir);
    // The process may be gone before its answer gets through, so the exit status is what counts
    // here.
    h.post("quit_app", "{}");
    EXPECT_EQ(h.process.wait(), 0);
  }
  {
    Headless h(dir);
    // A process that left the signal to its default action would be killed by it and not exit with
    // 0, so this shows that the program handles it and shuts down in order.
    h.process.terminate();
    EXPECT_EQ(h.process.wait(), 0);
  }
}

TEST(Headless, OpenWithRunsTheProgramWithTheTargetAsItsOnlyArgument) {
  TempDir dir;
  auto script = dir.path() / "opener.sh";
  auto log = dir.path() / "opened.log";
  {
    std::ofstream s(script);
    // The script logs how many arguments it got and the first of them. It appends, because two
    // runs write to the same file.
    s << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Headless h(dir, {"--open-with", script.string()});
  // The path has a space, a semicolon and a command substitution in it. Passed through a shell it
  // would be split or expanded, and the logged line would no longer be 1 and the exact path. The
  // raw string needs its x delimiter because the text itself contains a closing bracket followed
  // by a quote.
  auto r = h.post("reveal_dir", R"x({"path":"/tmp/a b; touch /tmp/pwned $(id)"})x");
  EXPECT_EQ(r->body, R"({"ok":null})");
  r = h.post("open_legal", R"({"page":"privacy"})");
  EXPECT_EQ(r->body, R"({"ok":null})");
  // The two openers run side by side, so their lines may land in either order.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Sorting gives a fixed order to compare with: after the common 1|, the slash of the path
    // comes before the h of https.
    std::sort(out.begin(), out.end());
    return out;
  };
  // The commands can answer before the scripts have written their lines, so the log is read
  // repeatedly until both are there.
  ASSERT_TRUE(tessary::testing::wait_for([&] { return lines().size() >= 2; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{"1|/tmp/a b; touch /tmp/pwned $(id)",
                                               "1|https://site.example/privacy/"}));

  // A program that cannot be started must be reported in the command's own answer, with the
  // system's reason in it, and not be lost after an ok.
  Headless missing(dir, {"--open-with", (dir.path() / "no-such-program").string()});
  r = missing.post("reveal_dir", R"({"path":"/tmp"})");
  auto j = Json::parse(r->body);
  ASSERT_TRUE(j.contains("err")) << r->body;
  EXPECT_NE(j["err"].get<std::string>().find("No such file"), std::string::npos) << r->body;
}

TEST(Headless, CredentialStoreErrorsReachTheCallerUnchanged) {
  // No reachable D-Bus session: logout answers the store's own description of the failure,
  // restore_session quietly answers null.
  TempDir dir;
  // The address names a socket that does not exist, so the outcome does not depend on whether the
  // machine running the test has a session bus.
  Headless h(dir, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  auto r = h.post("restore_session", "{}");
  EXPECT_EQ(r->body, R"({"ok":null})");
  r = h.post("logout", "{}");
  auto j = Json::parse(r->body);
  ASSERT_TRUE(j.contains("err")) << r->body;
  // The wording belongs to the credential store and can differ between systems, so the test asks
  // only for some text.
  EXPECT_FALSE(j["err"].get<std::string>().empty());
}

TEST(Headless, RejectsBadCommandLines) {
  // Each command line has one thing wrong with it, apart from the first, which has no options at
  // all. Port 70000, for example, is above 65535, the highest a TCP port can be.
  for (std::vector<std::string> argv : {
           std::vector<std::string>{TESSARY_HEADLESS_BIN},
           // Without --service-url the relay runs in-process; its settings are checked.
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x",
                                    "--relay-setting", "budget=none"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x",
                                    "--relay-setting", "consumer_secret=x"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x", "--service-url",
                                    "http://127.0.0.1:9", "--port", "70000"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--bogus", "1"},
           // The update test options go together, and an install never replaces the program.
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x", "--service-url",
                                    "http://127.0.0.1:9", "--update-pubkey", "S0VZ"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x", "--service-url",
                                    "http://127.0.0.1:9", "--update-pubkey", "S0VZ",
                                    "--update-target", "/nonexistent/tessary"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x", "--service-url",
                                    "http://127.0.0.1:9", "--update-pubkey", "S0VZ",
                                    "--update-target", TESSARY_HEADLESS_BIN},
       }) {
    ChildProcess p(argv);
    // Status 2 is kept apart from the 0 of an orderly end, so a caller can tell a refused command
    // line from a normal run. The number of arguments in the message helps to find the case that
    // failed.
    EXPECT_EQ(p.wait(), 2) << argv.size();
  }
}

}  // namespace
