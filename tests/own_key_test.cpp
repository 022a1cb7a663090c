// The person's own Flickr key, as the installed application uses it: tessary-headless without a
// hosted service runs the relay in its own process, with tessary-sim playing Flickr and checking
// every signature. A key is refused before any call when malformed and with Flickr's reason when
// wrong, and nothing is kept; the right pair signs in, lists and backs up; a restart finds key and
// session; forgetting the key ends the sessions. The relay's budget and token renewal hold
// in-process, and the key and secret reach no file, log line, command line or environment.

#include <sys/stat.h>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "service/db.hpp"
#include "keychain/own_key.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/headless_client.hpp"
#include "support/media_checks.hpp"
#include "support/sim.hpp"
#include "util/json.hpp"

namespace tessary {
namespace {

using testing::mode_of;
using testing::random_hex;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

#ifdef TESSARY_SIM_BIN

Json status_of(bool configured, const Json& hint) {
  return {{"ok", {{"required", true}, {"configured", configured}, {"hint", hint}}}};
}

std::string error_of(const Json& answer) {
  return answer.contains("err") ? answer["err"].get<std::string>()
                                : "(no error: " + answer.dump() + ")";
}

class OwnKey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
    forget_everything();
  }
  void TearDown() override { forget_everything(); }

  // The keychain is the session's; no item of one test may reach the next.
  static void forget_everything() {
    platform::SecretServiceStore keychain;
    (void)keychain::clear_own_key(keychain);
    (void)keychain::clear(keychain);
  }

  // tessary-headless without a hosted service, its relay speaking to the sim as Flickr.
  testing::HeadlessStart start(std::vector<std::string> settings = {}) const {
    testing::HeadlessStart s;
    s.args = {"--flickr-oauth-url", sim_.base() + "/services/oauth",
              "--flickr-rest-url",  sim_.base() + "/services/rest/",
              "--relay-setting",    "log_requests=true"};
    for (auto& setting : settings) {
      s.args.push_back("--relay-setting");
      s.args.push_back(std::move(setting));
    }
    s.env = {{"XDG_DATA_HOME", (dir_.path() / "data").string()}};
    s.log = log_;
    return s;
  }

  Json set_key(testing::HeadlessClient& h, const std::string& key, const std::string& secret) {
    return h.invoke("set_own_key", {{"key", key}, {"secret", secret}});
  }

  fs::path data() const { return dir_.path() / "data" / "tessary"; }
  std::string log() const { return read_file(log_); }

  const std::string key_ = random_hex(32), secret_ = random_hex(16);
  testing::Sim sim_{{"--items", "60", "--consumer-key", key_, "--consumer-secret", secret_}};
  TempDir dir_;
  fs::path log_ = dir_.path() / "headless.log";
};

// The sockets a process listens on (TCP over IPv4 and IPv6, Unix), as "tcp:PORT" and "unix:PATH":
// what anyone else on the machine could connect to.
std::multiset<std::string> listening(int pid) {
  std::set<std::string> inodes;
  const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::multiset<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(read_file(std::string("/proc/net/") + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && inodes.count(inode))
        out.insert("tcp:" +
                   std::to_string(std::stoi(local.substr(local.find(':') + 1), nullptr, 16)));
    }
  }
  std::istringstream lines(read_file("/proc/net/unix"));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    f >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
    // 00010000: accepting connections.
    if (flags == "00010000" && inodes.count(inode)) out.insert("unix:" + path);
  }
  return out;
}

TEST_F(OwnKey, FromTheFirstStartToABackupARestartAndForgettingTheKey) {
  const fs::path dest = dir_.path() / "Backups";
  std::vector<std::string> proc_records;
  {
    testing::HeadlessClient h(dir_, start());
    // Only the test's own transport listens; serving the key adds nothing anyone else on the
    // machine could connect to, so nobody but this process can spend the key.
    const std::multiset<std::string> before = listening(h.pid());
    EXPECT_EQ(h.invoke("own_key_status"), status_of(false, nullptr));
    EXPECT_NE(error_of(h.invoke("login")).find("Flickr API key"), std::string::npos);

    // Not the form Flickr issues: refused before anything is asked of Flickr.
    std::string upper = key_;
    upper.replace(0, 6, "ABCDEF");
    const struct {
      const char* what;
      std::string key, secret, complaint;
    } malformed[] = {
        {"empty key", "", secret_, "the key is 32"},
        {"empty secret", key_, "", "the secret is 16"},
        {"space before the key", " " + key_.substr(1), secret_, "the key is 32"},
        {"space after the secret", key_, secret_.substr(1) + " ", "the secret is 16"},
        {"capital letters", upper, secret_, "the key is 32"},
        {"key too short", key_.substr(1), secret_, "the key is 32"},
        {"secret too long", key_, secret_ + "0", "the secret is 16"},
    };
    for (const auto& c : malformed) {
      const std::string e = error_of(set_key(h, c.key, c.secret));
      EXPECT_NE(e.find(c.complaint), std::string::npos) << c.what << ": " << e;
    }
    EXPECT_TRUE(sim_.log("path=/services/oauth/request_token").empty());

    // Well formed but not Flickr's: refused with Flickr's reason, and nothing kept.
    std::string wrong_secret = secret_;
    wrong_secret.back() = wrong_secret.back() == '0' ? '1' : '0';
    const struct {
      const char* what;
      std::string key, secret, reason;
    } refused[] = {
        {"wrong secret", key_, wrong_secret, "key_refused: signature_invalid"},
        {"unknown key", random_hex(32), secret_, "key_refused: consumer_key_unknown"},
    };
    for (const auto& c : refused) {
      EXPECT_EQ(error_of(set_key(h, c.key, c.secret)), c.reason) << c.what;
      EXPECT_EQ(h.invoke("own_key_status"), status_of(false, nullptr)) << c.what;
    }
    EXPECT_EQ(sim_.log("path=/services/oauth/request_token").size(), 2u);

    ASSERT_EQ(set_key(h, key_, secret_), Json({{"ok", nullptr}})) << log();
    EXPECT_EQ(h.invoke("own_key_status"), status_of(true, key_.substr(28)));
    Json login = h.invoke("login");
    ASSERT_TRUE(login.contains("ok")) << login.dump() << log();
    EXPECT_EQ(login["ok"]["username"], "fjordlight");
    Json albums = h.invoke("list_albums");
    ASSERT_TRUE(albums.contains("ok")) << albums.dump();
    EXPECT_NE(albums["ok"].dump().find(testing::own_set(sim_, "png")["title"].get<std::string>()),
              std::string::npos);

    h.listen();
    Json last = testing::back_up_own_sets(h, sim_, {"png", "videos"}, dest);
    EXPECT_TRUE(last["error"].is_null()) << last.dump();
    EXPECT_EQ(last["completed"], last["total"]);
    testing::expect_byte_identical(sim_, dest / "fjordlight-Screenshots");
    testing::expect_byte_identical(sim_, dest / "fjordlight-Clips");

    // The relay signed every call to Flickr with the pair, and Flickr took each one.
    for (const auto& e : sim_.log("path=/services/rest/"))
      EXPECT_EQ(e.value("stat", ""), "ok") << e.dump();
    for (const char* file : {"", "relay.db", "relay-token-key"})
      EXPECT_EQ(mode_of(data() / file), *file ? 0600u : 0700u) << file;
    for (const auto& e : fs::directory_iterator(data()))
      EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path();

    for (const char* what : {"cmdline", "environ"})
      proc_records.push_back(read_file("/proc/" + std::to_string(h.pid()) + "/" + what));
    EXPECT_EQ(listening(h.pid()), before);
  }

  // A restart finds the key and the session, and the relay serves them again.
  {
    testing::HeadlessClient h(dir_, start());
    EXPECT_EQ(h.invoke("own_key_status"), status_of(true, key_.substr(28)));
    Json session = h.invoke("restore_session");
    ASSERT_TRUE(session.contains("ok")) << session.dump();
    EXPECT_EQ(session["ok"]["username"], "fjordlight");
    EXPECT_TRUE(h.invoke("list_albums").contains("ok"));

    EXPECT_EQ(h.invoke("forget_own_key"), Json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("own_key_status"), status_of(false, nullptr));
    EXPECT_EQ(h.invoke("restore_session"), Json({{"ok", nullptr}}));
    EXPECT_EQ(h.invoke("list_albums"), Json({{"err", "not logged in"}, {"code", "not_signed_in"}}));
    EXPECT_NE(error_of(h.invoke("login")).find("Flickr API key"), std::string::npos);
  }
  // Every session the relay issued has ended, and no token it signed is accepted again.
  auto db = service::open_sqlite((data() / "relay.db").string());
  ASSERT_TRUE(db);
  auto open = (*db)->query("SELECT COUNT(*) FROM families WHERE revoked_at IS NULL");
  ASSERT_TRUE(open && !open->empty());
  EXPECT_EQ(service::as_int(open->front()[0], -1), 0);
  EXPECT_FALSE(fs::exists(data() / "relay-token-key"));

  // The keychain item is the one place the pair was kept.
  const std::string relay_log = log();
  EXPECT_NE(relay_log.find("POST /auth/access 200"), std::string::npos) << relay_log;
  std::vector<std::pair<std::string, std::string>> texts = {
      {"the log", relay_log},
      {"the opener's environment and command line",
       read_file(testing::HeadlessClient::opener_record(dir_))},
      {"its command line", proc_records.at(0)},
      {"its environment", proc_records.at(1)}};
  EXPECT_FALSE(texts[1].second.empty());
  for (const fs::path& root : {dir_.path() / "config", data(), dest})
    for (const auto& file : testing::files_under(root))
      texts.emplace_back(file.string(), read_file(file));
  for (const auto& [where, text] : texts) {
    EXPECT_EQ(text.find(key_), std::string::npos) << where;
    EXPECT_EQ(text.find(secret_), std::string::npos) << where;
  }
}

TEST_F(OwnKey, TheRelaysTokenRenewalAndBudgetHoldInProcess) {
  {
    // Bearer tokens that live one second: a later listing renews the one it began with.
    testing::HeadlessClient h(dir_, start({"access_ttl=1"}));
    ASSERT_EQ(set_key(h, key_, secret_), Json({{"ok", nullptr}})) << log();
    ASSERT_TRUE(h.invoke("login").contains("ok")) << log();
    EXPECT_TRUE(testing::wait_for(
        [&] {
          return h.invoke("list_albums").contains("ok") &&
                 log().find("POST /auth/refresh 200") != std::string::npos;
        },
        std::chrono::seconds(60)))
        << log();
  }
  // The key may make one call every two seconds: the backup waits and still finishes.
  testing::HeadlessClient h(dir_, start({"budget=1", "budget_window=2"}));
  ASSERT_TRUE(h.invoke("restore_session").contains("ok"));
  h.listen();
  const fs::path dest = dir_.path() / "Backups";
  Json last = testing::back_up_own_sets(h, sim_, {"png", "exif"}, dest);
  EXPECT_TRUE(last["error"].is_null()) << last.dump();
  EXPECT_EQ(last["completed"], last["total"]);
  EXPECT_FALSE(last.contains("fail_reasons")) << last.dump();
  EXPECT_NE(log().find("POST /api 429"), std::string::npos);
  testing::expect_byte_identical(sim_, dest / "fjordlight-Screenshots");

  sim_.admin_post("revoke", {{"user", "me"}});
  EXPECT_EQ(h.invoke("list_albums"),
            Json({{"err", "reauth_required"}, {"code", "reauth_required"}}));
}

TEST_F(OwnKey, ABackupFinishesWhenEveryBudgetWaitOutlastsTheToken) {
  // A wait for the budget (up to five seconds) outlasts the bearer token (one second): a call is
  // turned away for its token, then for the budget, then for the token renewed before the wait.
  testing::HeadlessClient h(dir_, start({"access_ttl=1", "budget=2", "budget_window=5"}));
  ASSERT_EQ(set_key(h, key_, secret_), Json({{"ok", nullptr}})) << log();
  ASSERT_TRUE(h.invoke("login").contains("ok")) << log();
  h.listen();
  const fs::path dest = dir_.path() / "Backups";
  Json last = testing::back_up_own_sets(h, sim_, {"png", "exif"}, dest);
  EXPECT_TRUE(last["error"].is_null()) << last.dump() << log();
  EXPECT_EQ(last["completed"], last["total"]);
  EXPECT_FALSE(last.contains("fail_reasons")) << last.dump();
  const std::string relay_log = log();
  EXPECT_NE(relay_log.find("POST /api 429"), std::string::npos);
  EXPECT_NE(relay_log.find("POST /auth/refresh 200"), std::string::npos);
  EXPECT_EQ(relay_log.find("POST /auth/refresh 401"), std::string::npos) << relay_log;
  testing::expect_byte_identical(sim_, dest / "fjordlight-Screenshots");
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(OwnKey, TwoWindowsRenewOneSessionTogetherAndAKeyForgottenInOneEndsTheOther) {
  // Two processes of one person, each with its relay on the one data folder, and one keychain.
  // Bearer tokens live a second, and a refresh token once renewed is never answered again: a
  // window that renews with a token the other one renewed already ends the sign-in of both. The
  // windows list as fast as they are answered: the key's hourly budget is out of their reach.
  auto window = [&](const char* name) {
    testing::HeadlessStart s = start({"access_ttl=1", "refresh_grace=0", "budget=100000000"});
    s.log = dir_.path() / (std::string(name) + ".log");
    return s;
  };
  testing::HeadlessClient first(dir_, window("first"));
  ASSERT_EQ(set_key(first, key_, secret_), Json({{"ok", nullptr}})) << log();
  ASSERT_TRUE(first.invoke("login").contains("ok"));
  testing::HeadlessClient second(dir_, window("second"));
  ASSERT_TRUE(second.invoke("restore_session")["ok"].is_object());
  auto logs = [&] {
    return read_file(dir_.path() / "first.log") + read_file(dir_.path() / "second.log");
  };

  // Both list the albums over and over until the session has been renewed many times.
  constexpr size_t kRenewals = 12;
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<bool> done{false};
  auto keep_listing = [&](testing::HeadlessClient& h) {
    while (!done.load()) {
      Json answer = h.invoke("list_albums");
      if (!answer.contains("ok")) {
        std::lock_guard lock(mutex);
        failures.push_back(answer.dump());
        done = true;
      }
    }
  };
  std::thread one(keep_listing, std::ref(first)), two(keep_listing, std::ref(second));
  const bool renewed = testing::wait_for(
      [&] { return done.load() || occurrences(logs(), "POST /auth/refresh 200") >= kRenewals; },
      std::chrono::seconds(120));
  done = true;
  one.join();
  two.join();
  EXPECT_TRUE(renewed);
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GE(occurrences(logs(), "POST /auth/refresh 200"), kRenewals) << logs();
  EXPECT_EQ(occurrences(logs(), "POST /auth/refresh 401"), 0u) << logs();

  // By turns, as a window left open while the timer's run renews: one window renews twice while
  // the other waits, so the other's refresh token was renewed away from at least a second before
  // it comes back. It takes the pair the busy one kept instead of renewing that token again.
  testing::HeadlessClient* windows[] = {&first, &second};
  const char* names[] = {"first", "second"};
  auto renewals_of = [&](int w) {
    return occurrences(read_file(dir_.path() / (std::string(names[w]) + ".log")),
                       "POST /auth/refresh 200");
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int busy = round % 2;
    const size_t before = renewals_of(busy);
    Json answer;
    ASSERT_TRUE(testing::wait_for(
        [&] {
          answer = windows[busy]->invoke("list_albums");
          return !answer.contains("ok") || renewals_of(busy) >= before + 2;
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    answer = windows[1 - busy]->invoke("list_albums");
    EXPECT_TRUE(answer.contains("ok")) << answer.dump() << logs();
  }
  EXPECT_EQ(occurrences(logs(), "POST /auth/refresh 401"), 0u) << logs();

  // The key forgotten in one window: the other one is signed out at its next call, and its
  // relay no longer serves the key.
  EXPECT_EQ(second.invoke("forget_own_key"), Json({{"ok", nullptr}}));
  EXPECT_EQ(first.invoke("list_albums"),
            Json({{"err", "reauth_required"}, {"code", "reauth_required"}}));
  EXPECT_EQ(first.invoke("restore_session"), Json({{"ok", nullptr}}));
  EXPECT_EQ(first.invoke("own_key_status"), status_of(false, nullptr));
}

#endif  // TESSARY_SIM_BIN

}  // namespace
}  // namespace tessary
