// scripts/local-service, which runs tessary-service on this machine with the person's own
// Flickr API key: with tessary-sim playing Flickr, tessary-headless signs in through it and lists
// albums; a wrong secret comes back as a refused key; the key and the service's token key are
// kept private in the data folder and reach no log. Also: scripts/run stops at once, naming the
// variable, when only half of the key is given.

#include <sys/stat.h>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/headless_client.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary {
namespace {

using testing::ChildProcess;
using testing::mode_of;
using testing::random_hex;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

#if defined(TESSARY_SIM_BIN) && defined(TESSARY_SOURCE_DIR)

// A shell line run with its standard error in `log`; answers the exit status.
int run_script(const std::string& line, const std::map<std::string, std::string>& env,
               const fs::path& log) {
  ChildProcess p({"/bin/sh", "-c", line + " 2>\"$0\"", log.string()}, env);
  return p.wait(std::chrono::seconds(30));
}

class LocalService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
  }

  // The script with the key in the environment and Flickr played by the sim; its log in a file.
  std::unique_ptr<ChildProcess> start(const std::string& secret) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" --bin \"$1\" --port 0 2>>\"$2\"",
                                 script_, TESSARY_SERVICE_BIN, log_.string()},
        std::map<std::string, std::string>{
            {"XDG_DATA_HOME", data_home_.path().string()},
            {"TESSARY_FLICKR_KEY", key_},
            {"TESSARY_FLICKR_SECRET", secret},
            {"TESSARY_SERVICE_FLICKR_OAUTH_URL", sim_.base() + "/services/oauth"},
            {"TESSARY_SERVICE_FLICKR_REST_URL", sim_.base() + "/services/rest/"}});
  }

  // As scripts/run does it: --prepare with the key in the environment, then the service from the
  // data folder's key file with no key in its environment.
  std::unique_ptr<ChildProcess> start_as_run_does() {
    const std::map<std::string, std::string> flickr = {
        {"XDG_DATA_HOME", data_home_.path().string()},
        {"TESSARY_SERVICE_FLICKR_OAUTH_URL", sim_.base() + "/services/oauth"},
        {"TESSARY_SERVICE_FLICKR_REST_URL", sim_.base() + "/services/rest/"}};
    auto with_key = flickr;
    with_key["TESSARY_FLICKR_KEY"] = key_;
    with_key["TESSARY_FLICKR_SECRET"] = secret_;
    if (run_script(script_ + " --prepare", with_key, dir_.path() / "prepare.log") != 0)
      return nullptr;
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "/bin/sh", "-c", "exec \"$0\" --bin \"$1\" --port 0 --key-file \"$3\" 2>>\"$2\"",
            script_, TESSARY_SERVICE_BIN, log_.string(), (data() / "flickr-key").string()},
        flickr);
  }

  fs::path data() const { return data_home_.path() / "tessary-service"; }

  const std::string script_ = std::string(TESSARY_SOURCE_DIR) + "/scripts/local-service";
  const std::string key_ = random_hex(32), secret_ = random_hex(16);
  testing::Sim sim_{{"--items", "60", "--consumer-key", key_, "--consumer-secret", secret_}};
  TempDir dir_, data_home_;
  fs::path log_ = dir_.path() / "service.log";
};

TEST_F(LocalService, SignsInAndListsWithTheKeyKeptPrivate) {
  std::string token_key;
  {
    auto svc = start(secret_);
    ASSERT_EQ(svc->first_line().rfind("http://127.0.0.1:", 0), 0u) << read_file(log_);
    testing::HeadlessClient h(dir_, svc->first_line());
    Json login = h.invoke("login");
    ASSERT_TRUE(login.contains("ok")) << login.dump() << read_file(log_);
    EXPECT_EQ(login["ok"]["username"], "fjordlight");
    Json albums = h.invoke("list_albums");
    ASSERT_TRUE(albums.contains("ok")) << albums.dump();
    EXPECT_FALSE(albums["ok"].empty());
    token_key = read_file(data() / "token-key");
    EXPECT_GE(token_key.size(), 48u);
  }

  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() / "flickr-key"), 0600u);
  EXPECT_EQ(mode_of(data() / "token-key"), 0600u);
  EXPECT_TRUE(fs::exists(data() / "service.db"));

  // A second start, the way the run command starts it, keeps the token key it made the first
  // time (the sessions stay valid) and serves with the kept key file alone.
  {
    auto again = start_as_run_does();
    ASSERT_NE(again, nullptr) << read_file(dir_.path() / "prepare.log");
    ASSERT_FALSE(again->first_line().empty()) << read_file(log_);
    testing::HeadlessClient h(dir_, again->first_line());
    Json login = h.invoke("login");
    EXPECT_TRUE(login.contains("ok")) << login.dump() << read_file(log_);
  }
  EXPECT_EQ(read_file(data() / "token-key"), token_key);

  // The key file is the one place the key lives: not in the logs, the database or the
  // application's own files.
  const std::string log = read_file(log_);
  EXPECT_NE(log.find("POST /auth/access 200"), std::string::npos) << log;
  std::vector<fs::path> scanned = {log_};
  for (const auto& root : {dir_.path(), data()})
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file() && e.path() != data() / "flickr-key") scanned.push_back(e.path());
  for (const auto& file : scanned) {
    const std::string text = read_file(file);
    EXPECT_EQ(text.find(secret_), std::string::npos) << file;
    EXPECT_EQ(text.find(key_), std::string::npos) << file;
    if (file != data() / "token-key") {
      EXPECT_EQ(text.find(token_key), std::string::npos) << file;
    }
  }
}

TEST_F(LocalService, AWrongSecretIsReportedAsARefusedKey) {
  auto svc = start(secret_ + "0");
  ASSERT_FALSE(svc->first_line().empty()) << read_file(log_);
  testing::HeadlessClient h(dir_, svc->first_line());
  Json login = h.invoke("login");
  ASSERT_TRUE(login.contains("err")) << login.dump();
  EXPECT_NE(login["err"].get<std::string>().find("Flickr refused the service's API key"),
            std::string::npos)
      << login.dump();
}

// Half a key stops the run command before it sets anything up or builds; a key file others may
// read is refused.
TEST(RunCommand, RefusesAnIncompleteOrExposedKey) {
  TempDir tmp;
  const fs::path key_file = tmp / "key";
  std::ofstream(key_file) << "consumer_key = abc\nconsumer_secret = def\n";
  fs::permissions(key_file, fs::perms(0644));
  struct Case {
    std::map<std::string, std::string> env;
    std::string args, expected;
  };
  const std::vector<Case> cases = {
      {{{"TESSARY_FLICKR_KEY", "abc"}}, "", "TESSARY_FLICKR_SECRET is not set"},
      {{{"TESSARY_FLICKR_SECRET", "def"}}, "", "TESSARY_FLICKR_KEY is not set"},
      {{}, "--key-file " + key_file.string(), "may be read by other users"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env["XDG_DATA_HOME"] = (tmp / "data").string();
    const fs::path err = tmp / "stderr";
    const int status =
        run_script(std::string(TESSARY_SOURCE_DIR) + "/scripts/run " + c.args, env, err);
    EXPECT_EQ(status, 2) << c.expected;
    EXPECT_NE(read_file(err).find(c.expected), std::string::npos) << read_file(err);
    EXPECT_FALSE(fs::exists(tmp / "data" / "tessary-service")) << c.expected;
  }
}

#endif

}  // namespace
}  // namespace tessary
