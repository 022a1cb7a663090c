// tessary-headless as automation sees it: a child process on loopback, driven over HTTP.

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fixtures.hpp"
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
    auto colon = base.rfind(':');
    port = std::stoi(base.substr(colon + 1));
  }
  static std::vector<std::string> args(const TempDir& dir, std::vector<std::string> extra) {
    std::vector<std::string> a = {
        TESSARY_HEADLESS_BIN,  "--config-dir",       (dir.path() / "config").string(),
        "--service-url",       "http://127.0.0.1:9", "--site-url",
        "https://site.example"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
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
  r = c.Post("/invoke/set_last_dir", {{"Authorization", "Bearer " + std::string(64, '0')}},
             R"({"dir":"/x"})", "application/json");
  EXPECT_EQ(r->status, 401);
  r = c.Get(("/events?token=wrong"));
  EXPECT_EQ(r->status, 401);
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
  const std::vector<Case> cases = {
      {"add_recent_search", R"({"query":" a "})", 200, R"({"ok":["a"]})"},
      {"get_last_dir", "", 200, R"({"ok":null})"},
      {"open_legal", R"({"page":"Terms"})", 200, R"({"err":"unknown page"})"},
      {"list_albums", "{}", 200, R"({"err":"not logged in"})"},
      {"no_such_command", "{}", 400, ""},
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
      auto j = Json::parse(r->body);
      EXPECT_TRUE(j.contains("rejected")) << r->body;
    }
  }
}

TEST(Headless, EventStreamIsServerSentEvents) {
  TempDir dir;
  Headless h(dir);
  httplib::Client c("127.0.0.1", h.port);
  c.set_read_timeout(1, 0);
  std::string content_type;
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
    h.post("quit_app", "{}");
    EXPECT_EQ(h.process.wait(), 0);
  }
  {
    Headless h(dir);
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
    s << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << log.string() << "'\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  Headless h(dir, {"--open-with", script.string()});
  auto r = h.post("reveal_dir", R"x({"path":"/tmp/a b; touch /tmp/pwned $(id)"})x");
  EXPECT_EQ(r->body, R"({"ok":null})");
  r = h.post("open_legal", R"({"page":"privacy"})");
  EXPECT_EQ(r->body, R"({"ok":null})");
  // The two openers run side by side, so their lines may land in either order.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(tessary::testing::wait_for([&] { return lines().size() >= 2; }));
  EXPECT_EQ(lines(), (std::vector<std::string>{"1|/tmp/a b; touch /tmp/pwned $(id)",
                                               "1|https://site.example/privacy/"}));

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
  Headless h(dir, {}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  auto r = h.post("restore_session", "{}");
  EXPECT_EQ(r->body, R"({"ok":null})");
  r = h.post("logout", "{}");
  auto j = Json::parse(r->body);
  ASSERT_TRUE(j.contains("err")) << r->body;
  EXPECT_FALSE(j["err"].get<std::string>().empty());
}

TEST(Headless, RejectsBadCommandLines) {
  for (std::vector<std::string> argv : {
           std::vector<std::string>{TESSARY_HEADLESS_BIN},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--config-dir", "/tmp/x", "--service-url",
                                    "http://127.0.0.1:9", "--port", "70000"},
           std::vector<std::string>{TESSARY_HEADLESS_BIN, "--bogus", "1"},
       }) {
    ChildProcess p(argv);
    EXPECT_EQ(p.wait(), 2) << argv.size();
  }
}

}  // namespace
