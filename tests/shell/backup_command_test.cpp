// `tessary backup` as the timer runs it: the application's own executable with no display, the
// session in the desktop's keychain, tessary-sim playing the service and Flickr's media hosts.

#include <sys/wait.h>

#include <csignal>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "app/automatic.hpp"
#include "app/backup.hpp"
#include "download/manifest.hpp"
#include "download/pending_job.hpp"
#include "platform/file_lock.hpp"
#include "platform/secret_store.hpp"
#include "keychain/session.hpp"
#include "support/backup_flow.hpp"
#include "support/fixtures.hpp"
#include "support/media_checks.hpp"
#include "support/notification_server.hpp"
#include "support/sim.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class BackupExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "needs a desktop session with a keyring (scripts/with-desktop)";
    // The keychain item is the desktop session's one: no other suite's session in it.
    ASSERT_TRUE(keychain::clear(keychain_).ok());
  }
  void TearDown() override { (void)keychain::clear(keychain_); }

  void sign_in() { ASSERT_TRUE(keychain::save(keychain_, sim_.session()).ok()); }

  fs::path config() const { return dir_ / "xdg-config" / build::kAppId; }

  // Every set of "me", with the counts the album list gives, but the one whose items have no size
  // to fetch and the big one, whose items are in other sets too (each album's folder gets its
  // own copy, so a photo saved once may rightly be fetched again for another folder).
  Json request() const {
    Json albums = Json::array();
    const Json catalogue = sim_.admin_get("catalogue");
    for (const auto& m : catalogue["members"])
      if (m["role"] == "me")
        for (const auto& s : m["sets"])
          if (s["tag"] != "no_sizes" && s["tag"] != "big")
            albums.push_back(testing::sized_album(s));
    return {{"albums", albums}, {"size", "Original"}, {"dest_dir", dest_.string()}};
  }

  // Starts the command without a display; its standard output and error go to files.
  std::unique_ptr<testing::ChildProcess> start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/bin/sh",
                                     "-c",
                                     "err=$1; shift; exec \"$@\" 2>\"$err\"",
                                     "sh",
                                     (dir_ / "err.txt").string(),
                                     "/usr/bin/env",
                                     "-u",
                                     "DISPLAY",
                                     "-u",
                                     "WAYLAND_DISPLAY",
                                     TESSARY_BIN,
                                     "backup",
                                     "--service-url",
                                     sim_.base()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::ChildProcess>(
        argv,
        std::map<std::string, std::string>{{"XDG_CONFIG_HOME", (dir_ / "xdg-config").string()},
                                           {"XDG_DATA_HOME", (dir_ / "xdg-data").string()}},
        dir_ / "out.txt");
  }
  int run(const std::vector<std::string>& args) {
    return start(args)->wait(std::chrono::seconds(240));
  }
  std::string out() const { return read_file(dir_ / "out.txt"); }
  std::string err() const { return read_file(dir_ / "err.txt"); }
  fs::path request_file() const {
    testing::write_file(dir_ / "request.json", request().dump());
    return dir_ / "request.json";
  }
  // The sets of "me" with this tag, in a request whose reports and notices are in `lang`.
  fs::path request_file(const std::string& tag, const std::string& lang) const {
    Json albums = Json::array();
    const Json catalogue = sim_.admin_get("catalogue");
    for (const auto& m : catalogue["members"])
      if (m["role"] == "me")
        for (const auto& s : m["sets"])
          if (s["tag"] == tag) albums.push_back(testing::sized_album(s));
    const Json req = {
        {"albums", albums}, {"size", "Original"}, {"dest_dir", dest_.string()}, {"lang", lang}};
    testing::write_file(dir_ / "request.json", req.dump());
    return dir_ / "request.json";
  }

  platform::SecretServiceStore keychain_;
  testing::Sim sim_{{"--items", "60", "--latency-media-ms", "400"}};
  TempDir dir_;
  fs::path dest_ = dir_ / "Backups";
};

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    lines.push_back(j);
  }
  return lines;
}

// Photos whose files the manifests under `dest` hold.
std::set<std::string> saved_photos(const fs::path& dest) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(dest, ec)) {
    if (!folder.is_directory()) continue;
    auto m = download::parse_manifest(read_file(folder.path() / download::kManifestFileName));
    if (!m) continue;
    for (const auto& [id, entry] : m->photos) ids.insert(id);
  }
  return ids;
}

TEST_F(BackupExecutable, SigtermCancelsWithReportsAndThePendingJobThenLastResumesTheRest) {
  sign_in();
  auto child = start({"--request", request_file().string(), "--json"});
  // Cancel once the first items have their outcome.
  ASSERT_TRUE(testing::wait_for(
      [&] {
        for (const Json& e : json_lines(out()))
          if ((e.value("completed", 0) > 0 && !e.value("preparing", true)) ||
              e.value("done", false))
            return true;
        return false;
      },
      std::chrono::seconds(120)))
      << out() << err();
  ASSERT_EQ(out().find("\"done\":true"), std::string::npos) << "the run ended before the signal";
  kill(child->pid(), SIGTERM);
  EXPECT_EQ(child->wait(std::chrono::seconds(120)), 1) << err();

  // Every line is one progress event; the last is the run's end, cancelled.
  const std::vector<Json> events = json_lines(out());
  ASSERT_FALSE(events.empty());
  for (const Json& e : events) EXPECT_TRUE(e.contains("completed") && e.contains("total")) << e;
  const Json& last = events.back();
  EXPECT_EQ(last["done"], true) << last;
  EXPECT_EQ(last["cancelled"], true) << last;
  EXPECT_LT(last["completed"].get<uint64_t>(), last["total"].get<uint64_t>());
  const uint64_t total = last["total"];
  EXPECT_TRUE(fs::exists(config() / download::kPendingJobFile));
  bool report = false;
  for (const auto& e : fs::directory_iterator(dest_))
    report = report || e.path().filename().string().rfind("Tessary-backup-", 0) == 0;
  EXPECT_TRUE(report);

  // --last repeats the plan: what the cancelled run saved is not fetched again.
  const std::set<std::string> saved = saved_photos(dest_);
  EXPECT_FALSE(saved.empty());
  const Json seq = sim_.admin_get("log")["next"];
  EXPECT_EQ(run({"--last"}), 0) << err();
  EXPECT_NE(out().find("Backup done: " + std::to_string(total) + " items in " + dest_.string()),
            std::string::npos)
      << out();
  for (const Json& e : sim_.log("role=media&since=" + seq.dump())) {
    if (e.value("status", 0) != 200) continue;
    EXPECT_EQ(saved.count(testing::photo_of_media_path(e["path"])), 0u) << e["path"];
  }
  EXPECT_FALSE(fs::exists(config() / download::kPendingJobFile));
  for (const auto& folder : fs::directory_iterator(dest_))
    if (folder.is_directory()) testing::expect_byte_identical(sim_, folder.path());
}

// The plan --last replays carries the album facts of its day; a photo added on Flickr since is
// saved all the same.
TEST_F(BackupExecutable, LastSavesAPhotoAddedOnFlickrSinceThePlanWasMade) {
  sign_in();
  Json albums = Json::array();
  const Json catalogue = sim_.admin_get("catalogue");
  for (const auto& m : catalogue["members"])
    if (m["role"] == "me")
      for (const auto& s : m["sets"])
        if (s["tag"] == "png" || s["tag"] == "exif") {
          Json album = testing::sized_album(s);
          album["date_update"] = s["date_update"];  // as the page's album list gives it
          albums.push_back(album);
        }
  ASSERT_EQ(albums.size(), 2u);
  testing::write_file(
      dir_ / "request.json",
      Json{{"albums", albums}, {"size", "Original"}, {"dest_dir", dest_.string()}}.dump());
  ASSERT_EQ(run({"--request", (dir_ / "request.json").string()}), 0) << err();
  EXPECT_NE(out().find("Backup done: 12 items"), std::string::npos) << out();

  const Json added = sim_.admin_post("add-to-set", {{"id", albums[0]["id"]}});
  const std::string photo = added["photo_id"];
  ASSERT_FALSE(photo.empty()) << added;
  ASSERT_EQ(saved_photos(dest_).count(photo), 0u);
  EXPECT_EQ(run({"--last"}), 0) << err();
  EXPECT_NE(out().find("Backup done: 13 items"), std::string::npos) << out();
  EXPECT_EQ(saved_photos(dest_).count(photo), 1u);
  for (const auto& folder : fs::directory_iterator(dest_))
    if (folder.is_directory()) testing::expect_byte_identical(sim_, folder.path());
}

TEST_F(BackupExecutable, ExitStatusWithoutASessionOrWhileAnotherRunHoldsTheLock) {
  struct Case {
    const char* name;
    bool signed_in;
    bool lock_held;
    std::vector<std::string> args;  // besides --service-url
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {"no session", false, false, {"--request", "REQUEST"}, 2, "not signed in"},
      {"the window's run holds the lock",
       true,
       true,
       {"--request", "REQUEST"},
       4,
       "another backup is running"},
      {"an option the command does not know",
       true,
       false,
       {"--last", "--every", "day"},
       3,
       "unknown option --every"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.signed_in) sign_in();
    std::optional<platform::FileLock> held;
    if (c.lock_held) {
      fs::create_directories(config());
      auto taken = platform::FileLock::try_take(config() / app::kBackupLockFile);
      ASSERT_TRUE(taken.ok() && taken->has_value());
      held = std::move(**taken);
    }
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "REQUEST") a = request_file().string();
    EXPECT_EQ(run(args), c.exit);
    EXPECT_NE(err().find(c.says), std::string::npos) << err();
    EXPECT_FALSE(fs::exists(config() / download::kPendingJobFile));
    EXPECT_FALSE(fs::exists(dest_));
    (void)keychain::clear(keychain_);
  }
}

// The timer's run: a run that needs the person sends one notification, in the language of its
// plan, and waits for the click or the dismissal before it ends; a clean run is silent. Every run
// leaves its outcome beside the settings for the window.
TEST_F(BackupExecutable, AutomaticRunsNotifyWhenTheyNeedThePersonAndKeepTheirOutcome) {
  if (!testing::NotificationServer::available())
    GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus): no private bus to watch "
                    "the notifications on";
  auto started = testing::NotificationServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  testing::NotificationServer& server = **started;

  struct Case {
    const char* name;
    bool signed_in;
    bool failing_item;
    const char* lang;
    int exit;
    const char* title;  // of the notification; nullptr: none is sent
    bool click;         // answer it with a click, else with a dismissal
    bool report;
  };
  const Case cases[] = {
      {"a clean run", true, false, "en", 0, nullptr, false, true},
      {"an item keeps failing", true, true, "de", 1, "Tessary: nicht alles gesichert", false, true},
      {"no session", false, false, "ja", 2, "Tessary: サインインが必要です", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run starts from an empty folder, so that the failing item is fetched again.
    fs::remove_all(dest_);
    if (c.signed_in) sign_in();
    const std::string png = sim_.admin_get("catalogue")["special_items"]["png"][0];
    if (c.failing_item) {
      ASSERT_FALSE(
          sim_.admin_post("media-fault",
                          {{"photo_id", png}, {"fault", "status"}, {"status", 500}, {"count", -1}})
              .contains("error"));
    }
    const size_t before = server.calls().size();
    auto child = start({"--request", request_file("png", c.lang).string(), "--automatic",
                        "--notify-bus", server.address()});
    if (c.title != nullptr) {
      ASSERT_TRUE(server.wait_for_calls(before + 1, std::chrono::seconds(120))) << err();
      const testing::NotifyCall call = server.calls().back();
      EXPECT_EQ(call.summary, c.title);
      EXPECT_EQ(call.app_name, "Tessary");
      EXPECT_EQ(call.hints.count("desktop-entry") ? call.hints.at("desktop-entry") : "",
                build::kAppId);
      ASSERT_EQ(call.actions.size(), 2u);
      EXPECT_EQ(call.actions[0], "default");
      // The run waits for the person's answer: it has not ended yet.
      EXPECT_EQ(child->wait(std::chrono::milliseconds(0)), -1);
      if (c.click)
        server.click(call.id);
      else
        server.dismiss(call.id);
    }
    EXPECT_EQ(child->wait(std::chrono::seconds(120)), c.exit) << err();
    EXPECT_EQ(server.calls().size(), before + (c.title != nullptr ? 1 : 0));

    auto outcome = app::load_automatic_outcome(platform::ConfigDir(config()));
    ASSERT_TRUE(outcome.has_value()) << read_file(config() / app::kAutomaticOutcomeFile);
    EXPECT_EQ(outcome->exit, c.exit);
    EXPECT_EQ(outcome->failed, c.failing_item ? 1u : 0u);
    EXPECT_EQ(outcome->saved == 0, !c.signed_in) << outcome->saved << out() << err();
    EXPECT_EQ(outcome->report.has_value(), c.report);
    if (outcome->report) {
      EXPECT_TRUE(fs::exists(*outcome->report)) << *outcome->report;
    }
    if (c.failing_item) (void)sim_.admin_delete("media-fault");
    (void)keychain::clear(keychain_);
  }
}

}  // namespace
}  // namespace tessary
